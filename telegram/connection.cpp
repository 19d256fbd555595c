// One kept-alive HTTPS connection; see connection.hpp.
#include "telegram/connection.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace TgBot {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// getUpdates with 100 updates of long texts stays far below this.
constexpr std::uint64_t RESPONSE_BODY_LIMIT = 64 * 1024 * 1024;

Connection::Connection(asio::ssl::context& tls, const Endpoint& endpoint)
    : stream_(io_, tls), endpoint_(endpoint) {}

template <typename Start>
error_code Connection::run(Start&& start) {
    error_code result = asio::error::would_block;
    start([&result](error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run();
    return result;
}

error_code Connection::open(Deadline deadline) {
    error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(endpoint_.host, endpoint_.port, ec);
    if (ec) return ec;

    auto& tcp = beast::get_lowest_layer(stream_);
    tcp.expires_at(deadline);
    ec = run([&](auto handler) { tcp.async_connect(endpoints, std::move(handler)); });
    if (ec) return ec;

    // SNI names a host, never an address literal.
    error_code notAnAddress;
    asio::ip::make_address(endpoint_.host, notAnAddress);
    if (notAnAddress && !SSL_set_tlsext_host_name(stream_.native_handle(), endpoint_.host.c_str()))
        return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));

    tcp.expires_at(deadline);
    return run([&](auto handler) { stream_.async_handshake(asio::ssl::stream_base::client, std::move(handler)); });
}

error_code Connection::exchange(const HttpRequest& request, HttpResponse& response, Deadline deadline) {
    nothingReceived_ = true;
    auto& tcp = beast::get_lowest_layer(stream_);
    tcp.expires_at(deadline);
    error_code ec = run([&](auto handler) { http::async_write(stream_, request, std::move(handler)); });
    if (ec) return ec;

    http::response_parser<http::string_body> parser;
    parser.body_limit(RESPONSE_BODY_LIMIT);
    tcp.expires_at(deadline);
    ec = run([&](auto handler) { http::async_read(stream_, buffer_, parser, std::move(handler)); });
    nothingReceived_ = !parser.got_some();
    if (ec) return ec;
    response = parser.release();
    return {};
}

}  // namespace TgBot
