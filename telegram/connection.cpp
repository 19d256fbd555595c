// One kept-alive HTTPS connection; see connection.hpp.
#include "telegram/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace TgBot {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// getUpdates with 100 updates of long texts stays far below this.
constexpr std::uint64_t ANSWER_BODY_LIMIT = 64 * 1024 * 1024;

// Far below the smallest send buffer of a TCP socket (16 KB by default);
// a sendMessage of 4096 Latin characters fits.
constexpr std::size_t WRITTEN_AT_ONCE = 8 * 1024;

// The system resolver cannot be interrupted, and a resolver that does not
// answer holds it for its own time-outs (20 s and more). So it runs on a
// thread of its own, and the request waits for it only until its deadline;
// a resolution that outlives its request ends on its own and is dropped.
error_code resolve(const Endpoint& endpoint, Deadline deadline, std::vector<tcp::endpoint>& endpoints) {
    error_code notAnAddress;
    const auto address = asio::ip::make_address(endpoint.host, notAnAddress);
    unsigned short port = 0;
    const char* const portEnd = endpoint.port.data() + endpoint.port.size();
    const auto [portParsed, portError] = std::from_chars(endpoint.port.data(), portEnd, port);
    if (!notAnAddress && portError == std::errc() && portParsed == portEnd) {
        endpoints.assign(1, tcp::endpoint(address, port));
        return {};
    }

    struct Resolution {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        error_code ec;
        std::vector<tcp::endpoint> endpoints;
    };
    auto resolution = std::make_shared<Resolution>();
    try {
        std::thread([resolution, host = endpoint.host, port = endpoint.port] {
            asio::io_context io(1);
            tcp::resolver resolver(io);
            error_code ec;
            const auto results = resolver.resolve(host, port, ec);
            std::vector<tcp::endpoint> found;
            for (const auto& entry : results) found.push_back(entry.endpoint());
            {
                std::lock_guard lock(resolution->mutex);
                resolution->ec = ec;
                resolution->endpoints = std::move(found);
                resolution->finished = true;
            }
            resolution->done.notify_one();
        }).detach();
    } catch (const std::system_error& e) {
        return e.code();
    }
    std::unique_lock lock(resolution->mutex);
    if (!resolution->done.wait_until(lock, deadline, [&] { return resolution->finished; }))
        return beast::error::timeout;
    endpoints = std::move(resolution->endpoints);
    return resolution->ec;
}

// RFC 9110 section 15.2: interim answers come before the final one, any
// number of them. 101 is final: it would end HTTP on this connection.
bool interim(int status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace

Connection::AnswerReader::AnswerReader(HttpAnswer& answer) : answer_(answer) {
    answer_.status = 0;
    answer_.body.clear();
    body_limit(ANSWER_BODY_LIMIT);
}

void Connection::AnswerReader::on_response_impl(int code, beast::string_view, int, error_code&) {
    answer_.status = code;
}

void Connection::AnswerReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    if (length) answer_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t Connection::AnswerReader::on_body_impl(beast::string_view body, error_code&) {
    answer_.body.append(body.data(), body.size());
    return body.size();
}

std::size_t Connection::AnswerReader::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) {
    answer_.body.append(body.data(), body.size());
    return body.size();
}

Connection::Connection(asio::ssl::context& tls, const Endpoint& endpoint)
    : stream_(io_, tls), endpoint_(endpoint) {}

template <typename Start>
error_code Connection::run(Deadline deadline, Start&& start) {
    finished_ = false;
    start();
    io_.restart();
    while (!finished_ && io_.run_one_until(deadline) > 0) {
    }
    if (finished_) return result_;
    // The deadline came first. Closing the socket ends the step at once;
    // its handlers still run here, before the connection is dropped.
    error_code ignored;
    beast::get_lowest_layer(stream_).close(ignored);
    io_.run();
    return beast::error::timeout;
}

void Connection::finish(error_code ec) {
    result_ = ec;
    finished_ = true;
}

error_code Connection::open(Deadline deadline) {
    std::vector<tcp::endpoint> endpoints;
    error_code ec = resolve(endpoint_, deadline, endpoints);
    if (ec) return ec;

    ec = run(deadline, [&] {
        asio::async_connect(beast::get_lowest_layer(stream_), endpoints,
                            [this](error_code ec, const tcp::endpoint&) { finish(ec); });
    });
    if (ec) return ec;

    // SNI names a host, never an address literal.
    error_code notAnAddress;
    asio::ip::make_address(endpoint_.host, notAnAddress);
    if (notAnAddress && !SSL_set_tlsext_host_name(stream_.native_handle(), endpoint_.host.c_str()))
        return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));

    return run(deadline, [&] {
        stream_.async_handshake(asio::ssl::stream_base::client, [this](error_code ec) { finish(ec); });
    });
}

// The exchange runs on the socket itself, without the context: the
// socket is non-blocking, and the thread waits in poll() for an answer, no
// longer than the deadline. A request small enough to fit the socket's
// send buffer whole (empty at this point: the server has read the request
// before, as it answered it) is written at once; a larger one goes out
// under the deadline like a step of open().
error_code Connection::exchange(std::string_view request, Deadline deadline) {
    nothingReceived_ = true;
    auto& socket = beast::get_lowest_layer(stream_);
    error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return ec;
    const auto bytes = asio::buffer(request.data(), request.size());
    if (request.size() <= WRITTEN_AT_ONCE)
        asio::write(stream_, bytes, ec);
    else
        ec = run(deadline, [&] { asio::async_write(stream_, bytes, [this](error_code ec, std::size_t) { finish(ec); }); });
    if (ec) return ec;

    // Nothing can be waiting yet: the answer comes after the request.
    bool waitFirst = buffer_.size() == 0;
    for (;;) {
        AnswerReader reader(answer_);
        ec = readAnswer(reader, waitFirst, deadline);
        if (reader.got_some()) nothingReceived_ = false;
        if (ec) return ec;
        if (!interim(answer_.status)) {
            // After a 101 the connection no longer speaks HTTP.
            answer_.keepAlive = reader.keep_alive() && answer_.status >= 200;
            return {};
        }
        waitFirst = false;  // the final answer may have come along
    }
}

error_code Connection::readAnswer(AnswerReader& reader, bool waitFirst, Deadline deadline) {
    const int fd = beast::get_lowest_layer(stream_).native_handle();
    for (bool wait = waitFirst;; wait = true) {
        if (wait) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return beast::error::timeout;
            pollfd readable{fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000000)));
            if (ready < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
            if (ready <= 0) continue;
        }
        error_code ec;
        http::read(stream_, buffer_, reader, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
    }
}

}  // namespace TgBot
