// Bytes a Bot API server sends after a request: the answer reading comes to
// the same outcome (the same answer and the same bytes left after it, or a
// failure) whether it is given them all at once or in pieces of any sizes,
// as TLS records and reads cut them. Which failure may differ: Beast tells
// a bad start line at once when it has the line, and only as a cut answer
// when it sees it a byte at a time.
//
// Input: one byte n (taken modulo 8), then n bytes that give the sizes of
// the pieces in turn (each 1 to 32, used over and over), then the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "telegram/connection.hpp"

namespace {

struct Outcome {
    bool done = false;
    bool failed = false;
    int status = 0;
    bool keepAlive = false;
    std::string body;
    std::size_t left = 0;  // bytes after the answer, given or not

    bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view bytes, const std::vector<std::size_t>& pieces) {
    TgBot::HttpAnswer answer;
    TgBot::AnswerReading reading(answer);
    boost::beast::flat_buffer buffer;
    Outcome outcome;
    std::size_t given = 0;
    for (std::size_t piece = 0; !reading.done() && !outcome.failed; ++piece) {
        if (given == bytes.size()) {
            outcome.failed = reading.takeEnd().failed();
            break;
        }
        const std::size_t size = std::min(pieces[piece % pieces.size()], bytes.size() - given);
        const auto room = buffer.prepare(size);
        std::memcpy(room.data(), bytes.data() + given, size);
        buffer.commit(size);
        given += size;
        outcome.failed = reading.take(buffer).failed();
    }
    outcome.done = reading.done();
    if (outcome.done) {
        outcome.status = answer.status;
        outcome.keepAlive = answer.keepAlive;
        outcome.body = answer.body;
        outcome.left = buffer.size() + (bytes.size() - given);
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i <= count; ++i) pieces.push_back(data[i] % 32 + 1);
    if (pieces.empty()) pieces.push_back(1);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

    const Outcome whole = read(bytes, {bytes.size() + 1});
    const Outcome cut = read(bytes, pieces);
    if (!(whole == cut)) __builtin_trap();
    return 0;
}
