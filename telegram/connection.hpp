// One HTTPS connection to the Bot API host, kept alive between requests.
//
// Each connection owns the io_context its opening runs on, and the thread
// that makes a request runs that context itself until the step is done; an
// exchange runs on the socket directly, waiting in poll(). A request never
// waits on another thread, and requests on two connections share nothing
// but the TLS context. Every step runs under the request's deadline, name
// resolution included, and no timer is armed for it: the context runs
// until the deadline and no longer (a step still unfinished then is cut
// short by closing the socket), and poll() waits no longer either.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "telegram/endpoint.hpp"

namespace TgBot {

using Deadline = std::chrono::steady_clock::time_point;

// The final answer to a request: what the client reads of it.
struct HttpAnswer {
    int status = 0;
    bool keepAlive = false;
    std::string body;
};

class Connection {
public:
    Connection(boost::asio::ssl::context& tls, const Endpoint& endpoint);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves, connects, and shakes hands with SNI, chain and host name
    // verification.
    boost::system::error_code open(Deadline deadline);

    // Writes `request` (a whole HTTP/1.1 request, head and body) and reads
    // the final answer, past any interim (1xx) answers, into answer().
    boost::system::error_code exchange(std::string_view request, Deadline deadline);
    const HttpAnswer& answer() const { return answer_; }

    // After a failed exchange: true when no byte of an answer arrived, so
    // the server cannot have begun to answer (a kept-alive connection that
    // the server had closed fails this way).
    bool nothingReceived() const { return nothingReceived_; }

private:
    // Reads one answer into the connection's HttpAnswer, keeping no header
    // but the status (the parser itself tracks the length and keep-alive).
    class AnswerReader : public boost::beast::http::basic_parser<false> {
    public:
        explicit AnswerReader(HttpAnswer& answer);

    private:
        void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                             boost::system::error_code&) override {}
        void on_response_impl(int code, boost::beast::string_view, int, boost::system::error_code&) override;
        void on_field_impl(boost::beast::http::field, boost::beast::string_view, boost::beast::string_view,
                           boost::system::error_code&) override {}
        void on_header_impl(boost::system::error_code&) override {}
        void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override;
        std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override;
        void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
        std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                       boost::system::error_code&) override;
        void on_finish_impl(boost::system::error_code&) override {}

        HttpAnswer& answer_;
    };

    // Runs the steps that `start` begins on this connection's context until
    // the last one calls finish(), or until the deadline; returns the error
    // code given to finish(), or timeout.
    template <typename Start>
    boost::system::error_code run(Deadline deadline, Start&& start);
    void finish(boost::system::error_code ec);

    // Reads one answer, waiting for the socket when it has nothing (first,
    // when `waitFirst`), up to the deadline.
    boost::system::error_code readAnswer(AnswerReader& reader, bool waitFirst, Deadline deadline);

    boost::asio::io_context io_{1};
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream_;
    boost::beast::flat_buffer buffer_;
    HttpAnswer answer_;
    const Endpoint& endpoint_;
    boost::system::error_code result_;
    bool finished_ = false;
    bool nothingReceived_ = false;
};

}  // namespace TgBot
