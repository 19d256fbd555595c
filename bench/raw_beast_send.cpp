// The raw Beast keep-alive loop; see raw_beast_send.hpp.
#include "bench/raw_beast_send.hpp"

#include <iostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace qx_bench {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The io_context and TLS context are declared before the stream that is built from them, so they
// are constructed before it and destroyed after it. Keeping all of them behind the unique_ptr
// keeps Boost out of the header.
struct RawBeastSender::Connection {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    beast::ssl_stream<beast::tcp_stream> stream{io, tls};
    beast::flat_buffer buffer;
    std::string target;
    std::string host;
};

// Everything here is synchronous, and any failure throws out of the constructor.
// set_default_verify_paths uses the OpenSSL default locations, which is where the SSL_CERT_FILE
// that telegram_send.cpp sets before making the senders takes effect.
RawBeastSender::RawBeastSender(unsigned short port, std::string token) : connection_(std::make_unique<Connection>()) {
    auto& c = *connection_;
    c.tls.set_default_verify_paths();
    c.tls.set_verify_mode(asio::ssl::verify_peer);
    // The SNI name must be set before the handshake a few lines down.
    SSL_set_tlsext_host_name(c.stream.native_handle(), "localhost");
    c.stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    asio::ip::tcp::resolver resolver(c.io);
    beast::get_lowest_layer(c.stream).connect(resolver.resolve("localhost", std::to_string(port)));
    c.stream.handshake(asio::ssl::stream_base::client);
    // The target and Host are built once and reused by every request of send().
    c.target = "/bot" + token + "/sendMessage";
    c.host = "localhost:" + std::to_string(port);
}

RawBeastSender::~RawBeastSender() = default;

// The buffer is kept across reads because http::read may leave bytes after one response that
// belong to the next. HTTP/1.1 keeps the connection open between requests.
bool RawBeastSender::send(long chat_id, const std::string& text, int requests) {
    auto& c = *connection_;
    try {
        for (int i = 0; i < requests; ++i) {
            http::request<http::string_body> request(http::verb::post, c.target, 11);
            request.set(http::field::host, c.host);
            request.set(http::field::user_agent, "raw-beast");
            request.set(http::field::content_type, "application/json");
            // The text is pasted in without JSON escaping, so it must hold no character that JSON
            // needs escaped.
            request.body() = "{\"chat_id\":" + std::to_string(chat_id) + ",\"text\":\"" + text + "\"}";
            // Sets Content-Length from the body just built.
            request.prepare_payload();
            http::write(c.stream, request);

            http::response<http::string_body> response;
            http::read(c.stream, c.buffer, response);
            // Any status other than 200 stops the loop, and the remaining requests are not sent.
            if (response.result() != http::status::ok) {
                std::cerr << "raw Beast loop: HTTP " << response.result_int() << ": " << response.body() << '\n';
                return false;
            }
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "raw Beast loop: " << e.what() << '\n';
        return false;
    }
}

}  // namespace qx_bench
