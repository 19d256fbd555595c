// One HTTPS connection to the Bot API host, kept alive between requests.
//
// Each connection owns the io_context its operations run on, and the thread
// that makes a request runs that context itself until the step is done: a
// request never waits on another thread, and requests on two connections
// share nothing but the TLS context. Every step runs under the request's
// deadline (the TCP stream's expiry); name resolution is bounded by the
// system resolver's own time-outs.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "telegram/endpoint.hpp"

namespace TgBot {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using Deadline = std::chrono::steady_clock::time_point;

class Connection {
public:
    Connection(boost::asio::ssl::context& tls, const Endpoint& endpoint);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves, connects, and shakes hands with SNI, chain and host name
    // verification.
    boost::system::error_code open(Deadline deadline);

    // Writes the request and reads the whole response.
    boost::system::error_code exchange(const HttpRequest& request, HttpResponse& response, Deadline deadline);

    // After a failed exchange: true when no byte of a response arrived, so
    // the server cannot have begun to answer (a kept-alive connection that
    // the server had closed fails this way).
    bool nothingReceived() const { return nothingReceived_; }

private:
    // Runs the operation started by `start` on this connection's context
    // until it completes; returns its error code.
    template <typename Start>
    boost::system::error_code run(Start&& start);

    boost::asio::io_context io_{1};
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
    const Endpoint& endpoint_;
    bool nothingReceived_ = false;
};

}  // namespace TgBot
