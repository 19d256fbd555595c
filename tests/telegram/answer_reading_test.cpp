// The answer reading, fed without TLS: an answer cut in two at any byte,
// as TLS records may cut it, is read to the same end as the whole answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "telegram/connection.hpp"

namespace {

struct Read {
    bool done = false;
    int status = 0;
    std::string body;
};

// The pieces in turn, then the end of the stream when `closes`.
Read read(std::string_view first, std::string_view second, bool closes) {
    TgBot::HttpAnswer answer;
    TgBot::AnswerReading reading(answer);
    boost::beast::flat_buffer buffer;
    for (const auto piece : {first, second}) {
        if (reading.done() || piece.empty()) continue;
        const auto room = buffer.prepare(piece.size());
        std::memcpy(room.data(), piece.data(), piece.size());
        buffer.commit(piece.size());
        if (reading.take(buffer)) return {};
    }
    if (!reading.done() && closes && reading.takeEnd()) return {};
    return {reading.done(), answer.status, answer.body};
}

struct AnswerCase {
    const char* name;
    std::string bytes;
    bool closes;  // the body runs to the end of the stream
    int status;
    std::string body;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class CutAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(CutAnswer, IsReadWholeWhereverItIsCut) {
    const auto& c = GetParam();
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
        const std::string_view bytes(c.bytes);
        const auto got = read(bytes.substr(0, cut), bytes.substr(cut), c.closes);
        EXPECT_TRUE(got.done) << "cut at " << cut;
        EXPECT_EQ(got.status, c.status) << "cut at " << cut;
        EXPECT_EQ(got.body, c.body) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reading, CutAnswer,
    testing::Values(
        AnswerCase{"BodyToTheEndOfTheStream", "HTTP/1.0 200 OK\r\n\r\n", true, 200, ""},
        AnswerCase{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok"},
        AnswerCase{"EmptyChunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, 200, ""},
        AnswerCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 200,
                   "ok"},
        AnswerCase{"AfterAnInterimAnswer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
                   false, 404, "x"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
