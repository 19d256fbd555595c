// One kept-alive HTTPS connection; see connection.hpp.
#include "telegram/connection.hpp"

#include <sys/time.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace TgBot {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// The longest answer is getUpdates with its 100 updates. A message holds at
// most 4096 characters of text (24 KiB even if each is written as a
// six-byte escape) and 100 entities; with the message it replies to, its
// sender, chat and keyboard, an update stays far below 160 KiB, and 100 of
// them below 16 MiB. Beyond that it is no Bot API answer, and holding it
// would only cost memory.
constexpr std::uint64_t ANSWER_BODY_LIMIT = 16 * 1024 * 1024;

// An announced length is only announced: room for more than this is made
// as the body comes.
constexpr std::size_t BODY_RESERVED_AT_MOST = 64 * 1024;

// A header or chunk-size line still unparsed after this much is no HTTP
// this client reads (the header itself is bounded far below by the parser).
constexpr std::size_t UNPARSED_LIMIT = 1024 * 1024;

// Buffers that grew past this are given back before the connection idles.
constexpr std::size_t KEPT_BUFFER_BYTES = 1024 * 1024;

// Room a read asks for: a whole TLS record.
constexpr std::size_t READ_SIZE = 16 * 1024;

// The one failure of our own making: the resolver thread did not answer
// before the deadline. Its text must not read like a socket's.
class ResolutionCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "name resolution"; }
    std::string message(int) const override { return "name resolution timed out"; }
};

error_code resolutionTimedOut() {
    static const ResolutionCategory category;
    return error_code(1, category);
}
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
        return resolutionTimedOut();
    endpoints = std::move(resolution->endpoints);
    return resolution->ec;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the server has reset; this one sends with MSG_NOSIGNAL, and
// keeps the errno of a failed call for the error text.
struct SocketLink {
    int fd;
    int* error;
};

int linkWrite(BIO* bio, const char* data, int size) {
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t sent = ::send(link->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        *link->error = errno;
        return -1;
    }
}

int linkRead(BIO* bio, char* data, int size) {
    auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t got = ::recv(link->fd, data, static_cast<std::size_t>(size), 0);
        if (got > 0) return static_cast<int>(got);
        if (got == 0) {
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        *link->error = errno;
        return -1;
    }
}

long linkControl(BIO* bio, int command, long, void*) {
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    return 0;
}

int linkCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int linkDestroy(BIO* bio) {
    delete static_cast<SocketLink*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* socketLink() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qx-zorvo socket");
        if (made && (!BIO_meth_set_write(made, linkWrite) || !BIO_meth_set_read(made, linkRead) ||
                     !BIO_meth_set_ctrl(made, linkControl) || !BIO_meth_set_create(made, linkCreate) ||
                     !BIO_meth_set_destroy(made, linkDestroy))) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

error_code lastSslError() {
    const unsigned long code = ::ERR_get_error();
    if (code == 0) return asio::ssl::error::unspecified_system_error;
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// RFC 9110 section 15.2: interim answers come before the final one, any
// number of them. 101 is final: it would end HTTP on this connection.
bool interim(int status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace


Connection::AnswerReader::AnswerReader(HttpAnswer& answer) : answer_(answer) {
    answer_.status = 0;
    answer_.body.clear();
    body_limit(ANSWER_BODY_LIMIT);
    eager(true);
}

void Connection::AnswerReader::on_response_impl(int code, beast::string_view, int, error_code&) {
    answer_.status = code;
}

void Connection::AnswerReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    if (length) answer_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, BODY_RESERVED_AT_MOST)));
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
    : socket_(io_), tls_(tls), endpoint_(endpoint) {}

Connection::~Connection() {
    if (ssl_) SSL_free(ssl_);
}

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
    socket_.close(ignored);
    io_.run();
    return beast::error::timeout;
}

void Connection::finish(error_code ec) {
    result_ = ec;
    finished_ = true;
}

// The socket blocks, and every wait in it ends by a time-out set on the
// socket, so a call waits in the kernel for its bytes without a poll() of
// its own: a request costs a send and a receive, as a blocking client's
// does. The time-out is set to half of what is left when the one set would
// outlast the deadline, so that a run of requests with the same time-out
// sets it once, and a wait near its deadline ends within it.
error_code Connection::bound(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return beast::error::timeout;
    if (timeoutSet_.count() != 0 && timeoutSet_ <= left) return {};
    const auto wait = left > std::chrono::milliseconds(2) ? left / 2 : left;
    const timeval limit{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
    const int fd = socket_.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return error_code(errno, boost::system::system_category());
    timeoutSet_ = wait;
    return {};
}

error_code Connection::await(int rc, Deadline deadline) {
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // The socket's time-out ended the wait: again, unless the deadline
        // has come.
        return bound(deadline);
    case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
    case SSL_ERROR_SYSCALL:
        if (::ERR_peek_error() != 0) return lastSslError();
        if (socketError_ != 0) return error_code(socketError_, boost::system::system_category());
        return asio::error::eof;
    default:
        return lastSslError();
    }
}

error_code Connection::open(Deadline deadline) {
    std::vector<tcp::endpoint> endpoints;
    error_code ec = resolve(endpoint_, deadline, endpoints);
    if (ec) return ec;

    ec = run(deadline, [&] {
        asio::async_connect(socket_, endpoints, [this](error_code ec, const tcp::endpoint&) { finish(ec); });
    });
    if (ec) return ec;
    socket_.non_blocking(false, ec);
    if (ec) return ec;

    ::ERR_clear_error();
    const BIO_METHOD* const method = socketLink();
    ssl_ = method ? SSL_new(tls_.native_handle()) : nullptr;
    BIO* const link = ssl_ ? BIO_new(method) : nullptr;
    if (!link) return lastSslError();
    BIO_set_data(link, new SocketLink{socket_.native_handle(), &socketError_});
    SSL_set_bio(ssl_, link, link);
    // A server that closes without close_notify ends the stream like one
    // that sends it; an answer cut short still fails in the HTTP parser.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle connection holds no record buffers.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    // One recv() brings a whole answer rather than a record's header and
    // then its body; what it brings beyond the answer still shows in
    // SSL_has_pending, so a connection with surplus is not kept.
    SSL_set_read_ahead(ssl_, 1);

    // SNI names a host, never an address literal; the certificate must
    // name what the address names.
    error_code notAnAddress;
    asio::ip::make_address(endpoint_.host, notAnAddress);
    X509_VERIFY_PARAM* const verify = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool named = notAnAddress ? SSL_set_tlsext_host_name(ssl_, endpoint_.host.c_str()) == 1 &&
                                          X509_VERIFY_PARAM_set1_host(verify, endpoint_.host.c_str(), 0) == 1
                                    : X509_VERIFY_PARAM_set1_ip_asc(verify, endpoint_.host.c_str()) == 1;
    if (!named) return lastSslError();
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);

    if ((ec = bound(deadline))) return ec;
    for (;;) {
        ::ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1) return {};
        if ((ec = await(rc, deadline))) return ec;
    }
}

// A request goes out whole however long the socket stays full, and a
// renegotiation the server asked for is carried through inside the write.
error_code Connection::exchange(std::string_view request, Deadline deadline) {
    nothingReceived_ = true;
    reusable_ = false;
    socketError_ = 0;
    if (const error_code ec = bound(deadline)) return ec;
    for (;;) {
        ::ERR_clear_error();
        std::size_t written = 0;
        // Until it succeeds, SSL_write_ex is called again with the same
        // bytes, as OpenSSL requires; it reports success only for all.
        const int rc = SSL_write_ex(ssl_, request.data(), request.size(), &written);
        if (rc == 1) break;
        if (const error_code ec = await(rc, deadline)) return ec;
    }

    for (;;) {
        AnswerReader reader(answer_);
        const error_code ec = readAnswer(reader, deadline);
        if (reader.got_some()) nothingReceived_ = false;
        if (ec) return ec;
        if (!interim(answer_.status)) {
            // After a 101 the connection no longer speaks HTTP.
            answer_.keepAlive = reader.keep_alive() && answer_.status >= 200;
            reusable_ = answer_.keepAlive && buffer_.size() == 0 && SSL_has_pending(ssl_) == 0;
            return {};
        }
    }
}

error_code Connection::readAnswer(AnswerReader& reader, Deadline deadline) {
    for (;;) {
        // What is buffered first: an interim answer may have brought the
        // final one along.
        while (buffer_.size() > 0) {
            error_code ec;
            const std::size_t used = reader.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) break;
            if (ec) return ec;
            if (reader.is_done()) return {};
            if (used == 0) break;
        }
        if (buffer_.size() >= UNPARSED_LIMIT) return http::error::buffer_overflow;
        // However fast a server keeps sending, the try ends by its deadline.
        if (std::chrono::steady_clock::now() >= deadline) return beast::error::timeout;

        ::ERR_clear_error();
        std::size_t got = 0;
        const auto room = buffer_.prepare(READ_SIZE);
        const int rc = SSL_read_ex(ssl_, room.data(), room.size(), &got);
        if (rc == 1) {
            buffer_.commit(got);
            continue;
        }
        error_code ec = await(rc, deadline);
        if (ec == asio::error::eof) {
            if (!reader.got_some()) return http::error::end_of_stream;
            // A body that runs to the end of the stream ends here.
            ec = {};
            reader.put_eof(ec);
            return ec;
        }
        if (ec) return ec;
    }
}

bool Connection::quiet() {
    char byte;
    const ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Connection::shrinkBuffers() {
    if (buffer_.capacity() > KEPT_BUFFER_BYTES) buffer_.shrink_to_fit();
    if (answer_.body.capacity() > KEPT_BUFFER_BYTES) std::string().swap(answer_.body);
}

}  // namespace TgBot
