// One HTTPS connection to the Bot API host, kept alive between requests.
//
// Each connection owns the io_context its TCP connect runs on, and the
// thread that makes a request runs that context itself until the connect is
// done; the TLS handshake and every exchange drive OpenSSL on the socket
// directly, in blocking calls through a BIO of our own that bounds each of
// the socket's waits, so a write that would block, or a renegotiation met in
// the middle of one, waits and goes on instead of failing. A request never
// waits on another thread, and requests on two connections share nothing
// but the TLS context. Every step runs under the request's deadline, name
// resolution included, and no timer is armed for it: each wait in the
// socket lasts at most what is left of the deadline (worked out again for
// each wait, and after a signal), inside OpenSSL's calls too, and the
// deadline is checked after every read that brought data, so neither a
// server that trickles nor one that keeps sending can hold a try past it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "telegram/endpoint.hpp"

namespace TgBot {

using Deadline = std::chrono::steady_clock::time_point;

// What the socket BIO of a connection works with.
struct SocketLink {
    int fd = -1;
    // The errno of the last socket call that failed; ETIMEDOUT when the
    // deadline came in a wait.
    int error = 0;
    // False: a call that would block returns at once, to be made again.
    bool waits = true;
    Deadline deadline{};
    // The time-out set on the socket for its receives and sends; 0: none.
    std::chrono::microseconds timeoutSet{0};
};

// The final answer to a request: what the client reads of it.
struct HttpAnswer {
    int status = 0;
    bool keepAlive = false;
    std::string body;
};

// Reads the final answer to one request from the bytes that follow it on
// the connection, past any interim (1xx) answers, however the bytes are cut
// into pieces. It needs no TLS and no socket: the connection hands it what
// it reads, and a test can hand it bytes of its own.
//
//   AnswerReading reading(answer);
//   while (!reading.done()) {  // append what came to `buffer`, then
//       if (const auto ec = reading.take(buffer)) return ec;
//   }
class AnswerReading {
public:
    explicit AnswerReading(HttpAnswer& answer);

    // Parses what `buffer` holds and consumes what it parsed; once done(),
    // what is left is what came after the answer.
    boost::system::error_code take(boost::beast::flat_buffer& buffer);
    // The stream has ended: a body that runs to the end of the stream ends
    // here; any other answer not yet whole fails.
    boost::system::error_code takeEnd();

    bool done() const { return done_; }
    // A byte of an answer has been parsed.
    bool gotSome() const { return gotSome_; }

private:
    // Reads one answer into the HttpAnswer, keeping no header but the
    // status (the parser itself tracks the length and keep-alive).
    class Parser : public boost::beast::http::basic_parser<false> {
    public:
        explicit Parser(HttpAnswer& answer);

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

    HttpAnswer& answer_;
    std::optional<Parser> parser_;
    bool done_ = false;
    bool gotSome_ = false;
    // The parser's last call wanted more than it was given.
    bool needMore_ = false;
};

class Connection {
public:
    Connection(boost::asio::ssl::context& tls, const Endpoint& endpoint);
    ~Connection();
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

    // After a successful exchange: the answer lets the connection stay
    // open, and nothing came after it (no byte read ahead, no record inside
    // TLS). Anything more would be taken for the next request's answer.
    bool reusable() const { return reusable_; }

    // For an idle connection: no application data and no end of stream has
    // arrived since its last answer. A server writes data to an idle
    // connection only to close it or to send what no request asked for;
    // either way its next answer could not be trusted. TLS records without
    // data (session tickets, key updates) are taken in, and keep it quiet.
    bool quiet();

    // Frees buffers that one large answer made large, so an idle
    // connection holds little.
    void shrinkBuffers();

private:
    // Runs the steps that `start` begins on this connection's context until
    // the last one calls finish(), or until the deadline; returns the error
    // code given to finish(), or timeout.
    template <typename Start>
    boost::system::error_code run(Deadline deadline, Start&& start);
    void finish(boost::system::error_code ec);

    // Makes the socket link's waits end by the deadline.
    void startWaits(Deadline deadline);
    // The failure of an OpenSSL call on the connection that returned `rc`.
    boost::system::error_code failure(int rc);
    // Reads, without waiting, what OpenSSL holds or the socket has: true
    // when it brought no application data and no end of stream.
    bool takeInControlRecords();
    // The socket has something to read, or its end (a peek that does not
    // wait).
    bool readable();

    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    SocketLink link_;
    boost::beast::flat_buffer buffer_;
    HttpAnswer answer_;
    boost::asio::ssl::context& tls_;
    const Endpoint& endpoint_;
    boost::system::error_code result_;
    bool finished_ = false;
    bool nothingReceived_ = false;
    bool reusable_ = false;
};

}  // namespace TgBot
