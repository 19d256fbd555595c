// One kept-alive HTTPS connection; see connection.hpp.
#include "telegram/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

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

// Beast's parser, once it has seen a final chunk whose trailer has not come
// whole, asserts (in builds with assertions) that it is given at least this
// much when it is called again, though an empty chunked body's last chunk
// and trailer are exactly this long. In a chunked body, the part the parser
// left unparsed is never completed by fewer bytes than this, so until there
// are this many it is not called again. The head is another matter: the
// parser takes its start line alone, and the two bytes that end the head
// may be all that is left.
constexpr std::size_t LEAST_REPARSED = 5;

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
// connection the server has reset, and its waits know nothing of a
// deadline. This BIO sends with MSG_NOSIGNAL and bounds every wait itself,
// before each socket call OpenSSL makes, for what is left of the deadline
// then: so no wait inside an OpenSSL call outlasts the deadline, however the
// peer trickles its records or drains ours, and a signal only makes the
// bound be worked out again.
//
// The socket blocks, and a time-out set on it bounds its waits, so a call
// waits in the kernel for its bytes without a poll() of its own: a request
// costs a send and a receive, as a blocking client's does. The time-out is
// set again only when the one set could outlast the deadline, to half of
// what is left then, so a run of requests with the same time-out sets it
// once. The kernel counts it in clock ticks (up to 10 ms), so a wait may
// outlast it by one; the last stretch before the deadline therefore waits
// in poll(), which keeps to the nanosecond.
//
// A call that would block when the link does not wait (the idle check) is
// left to be made again, as OpenSSL expects of a non-blocking BIO.

// What a wait bounded by the socket's time-out may outlast it by.
constexpr std::chrono::milliseconds TICK_SLACK{10};
// What is left of the deadline when waits move to poll().
constexpr std::chrono::milliseconds LAST_STRETCH = 2 * TICK_SLACK;

// Waits in poll() until the socket is ready for `events`; false, with the
// link's error set, when the deadline comes first or poll() fails.
bool awaitSocket(SocketLink& link, short events) {
    for (;;) {
        const auto left = link.deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            link.error = ETIMEDOUT;
            return false;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        pollfd ready{link.fd, events, 0};
        const int count = ::ppoll(&ready, 1, &wait, nullptr);
        if (count > 0) return true;
        if (count < 0 && errno != EINTR) {
            link.error = errno;
            return false;
        }
    }
}

// Makes the socket's time-out end a wait that begins now by the deadline,
// `left` away (more than the last stretch); false, with the link's error
// set, when the socket refuses it.
bool boundWaits(SocketLink& link, std::chrono::steady_clock::duration left) {
    if (link.timeoutSet.count() != 0 && link.timeoutSet + TICK_SLACK <= left) return true;
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(left - TICK_SLACK) / 2;
    const timeval limit{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
    if (::setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(link.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        link.error = errno;
        link.timeoutSet = {};
        return false;
    }
    link.timeoutSet = wait;
    return true;
}

// Makes the socket call `call` (with the flags given) until it does not
// fail for a call that would block, each time bounding its wait anew.
template <typename Call>
int linkCall(BIO* bio, short events, Call&& call) {
    auto& link = *static_cast<SocketLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        bool lastStretch = false;
        if (link.waits) {
            const auto left = link.deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                link.error = ETIMEDOUT;
                return -1;
            }
            lastStretch = left <= LAST_STRETCH;
            if (!lastStretch && !boundWaits(link, left)) return -1;
        }
        const ssize_t done = call(link.fd, link.waits && !lastStretch ? 0 : MSG_DONTWAIT);
        if (done >= 0) return static_cast<int>(done);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            link.error = errno;
            return -1;
        }
        if (!link.waits) {
            events == POLLIN ? BIO_set_retry_read(bio) : BIO_set_retry_write(bio);
            return -1;
        }
        // Else the socket's time-out ended the wait, and the bound is
        // worked out again.
        if (lastStretch && !awaitSocket(link, events)) return -1;
    }
}

int linkWrite(BIO* bio, const char* data, int size) {
    return linkCall(bio, POLLOUT, [&](int fd, int flags) {
        return ::send(fd, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL);
    });
}

int linkRead(BIO* bio, char* data, int size) {
    const int got = linkCall(
        bio, POLLIN, [&](int fd, int flags) { return ::recv(fd, data, static_cast<std::size_t>(size), flags); });
    if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return got;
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

const BIO_METHOD* socketLink() {
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qx-zorvo socket");
        if (made && (!BIO_meth_set_write(made, linkWrite) || !BIO_meth_set_read(made, linkRead) ||
                     !BIO_meth_set_ctrl(made, linkControl) || !BIO_meth_set_create(made, linkCreate))) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

// A certificate the handshake refused: the text says why, in OpenSSL's
// words for its verify result ("certificate has expired", "hostname
// mismatch", "unable to get local issuer certificate").
class VerifyCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "certificate verification"; }
    std::string message(int result) const override {
        return std::string("certificate verify failed (") + X509_verify_cert_error_string(result) + ")";
    }
};

const boost::system::error_category& verifyCategory() {
    static const VerifyCategory category;
    return category;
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


AnswerReading::Parser::Parser(HttpAnswer& answer) : answer_(answer) {
    answer_.status = 0;
    answer_.body.clear();
    body_limit(ANSWER_BODY_LIMIT);
    eager(true);
}

void AnswerReading::Parser::on_response_impl(int code, beast::string_view, int, error_code&) { answer_.status = code; }

void AnswerReading::Parser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    if (length) answer_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, BODY_RESERVED_AT_MOST)));
}

std::size_t AnswerReading::Parser::on_body_impl(beast::string_view body, error_code&) {
    answer_.body.append(body.data(), body.size());
    return body.size();
}

std::size_t AnswerReading::Parser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) {
    answer_.body.append(body.data(), body.size());
    return body.size();
}

AnswerReading::AnswerReading(HttpAnswer& answer) : answer_(answer) {
    parser_.emplace(answer_);
    answer_.keepAlive = false;
}

error_code AnswerReading::take(beast::flat_buffer& buffer) {
    // What is buffered may hold an interim answer and the final one.
    while (!done_ && buffer.size() > 0 &&
           !(needMore_ && buffer.size() < LEAST_REPARSED && parser_->is_header_done() && parser_->chunked())) {
        error_code ec;
        const std::size_t used = parser_->put(buffer.data(), ec);
        buffer.consume(used);
        if (parser_->got_some()) gotSome_ = true;
        needMore_ = ec == http::error::need_more;
        if (needMore_) return {};
        if (ec) return ec;
        if (parser_->is_done()) {
            if (!interim(answer_.status)) {
                // After a 101 the connection no longer speaks HTTP.
                answer_.keepAlive = parser_->keep_alive() && answer_.status >= 200;
                done_ = true;
                return {};
            }
            parser_.emplace(answer_);
            continue;
        }
        if (used == 0) return {};
    }
    return {};
}

error_code AnswerReading::takeEnd() {
    if (done_) return {};
    if (!parser_->got_some()) return http::error::end_of_stream;
    error_code ec;
    parser_->put_eof(ec);
    if (ec) return ec;
    answer_.keepAlive = false;
    done_ = true;
    return {};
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

void Connection::startWaits(Deadline deadline) {
    link_.deadline = deadline;
    link_.waits = true;
    link_.error = 0;
}

error_code Connection::failure(int rc) {
    const int kind = SSL_get_error(ssl_, rc);
    // The deadline came in a wait of the socket link.
    if (kind != SSL_ERROR_ZERO_RETURN && link_.error == ETIMEDOUT) return beast::error::timeout;
    switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
    case SSL_ERROR_SYSCALL:
        if (::ERR_peek_error() != 0) return lastSslError();
        if (link_.error != 0) return error_code(link_.error, boost::system::system_category());
        return asio::error::eof;
    case SSL_ERROR_SSL:
        if (ERR_GET_REASON(::ERR_peek_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED)
            if (const long result = SSL_get_verify_result(ssl_); result != X509_V_OK)
                return error_code(static_cast<int>(result), verifyCategory());
        return lastSslError();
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
    // A request or a record that goes out in two pieces must not wait for
    // the server's delayed acknowledgement of the first (some 40 ms).
    socket_.set_option(tcp::no_delay(true), ec);
    if (ec) return ec;

    ::ERR_clear_error();
    const BIO_METHOD* const method = socketLink();
    ssl_ = method ? SSL_new(tls_.native_handle()) : nullptr;
    BIO* const link = ssl_ ? BIO_new(method) : nullptr;
    if (!link) return lastSslError();
    link_.fd = socket_.native_handle();
    BIO_set_data(link, &link_);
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
    // name what the address names, in its subjectAltName (RFC 9110 4.3.4:
    // a subject's common name is not read, as browsers do not read it).
    error_code notAnAddress;
    asio::ip::make_address(endpoint_.host, notAnAddress);
    X509_VERIFY_PARAM* const verify = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool named = notAnAddress ? SSL_set_tlsext_host_name(ssl_, endpoint_.host.c_str()) == 1 &&
                                          X509_VERIFY_PARAM_set1_host(verify, endpoint_.host.c_str(), 0) == 1
                                    : X509_VERIFY_PARAM_set1_ip_asc(verify, endpoint_.host.c_str()) == 1;
    if (!named) return lastSslError();
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);

    startWaits(deadline);
    ::ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    return rc == 1 ? error_code() : failure(rc);
}

// A request goes out whole however long the socket stays full, and a
// renegotiation the server asked for is carried through inside the write.
error_code Connection::exchange(std::string_view request, Deadline deadline) {
    nothingReceived_ = true;
    reusable_ = false;
    startWaits(deadline);
    if (std::chrono::steady_clock::now() >= deadline) return beast::error::timeout;
    ::ERR_clear_error();
    std::size_t written = 0;
    if (const int rc = SSL_write_ex(ssl_, request.data(), request.size(), &written); rc != 1) return failure(rc);

    AnswerReading reading(answer_);
    for (;;) {
        error_code ec = reading.take(buffer_);
        if (reading.gotSome()) nothingReceived_ = false;
        if (ec) return ec;
        if (reading.done()) break;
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
        ec = failure(rc);
        if (ec != asio::error::eof) return ec;
        ec = reading.takeEnd();
        if (reading.gotSome()) nothingReceived_ = false;
        if (ec) return ec;
        break;
    }
    reusable_ = answer_.keepAlive && buffer_.size() == 0 && (SSL_has_pending(ssl_) == 0 || takeInControlRecords());
    return {};
}

// Records that carry no application data (TLS 1.3 session tickets, key
// updates) are handled by OpenSSL inside the read, and leave nothing to
// read.
bool Connection::takeInControlRecords() {
    link_.waits = false;
    link_.error = 0;
    for (;;) {
        ::ERR_clear_error();
        char byte;
        std::size_t got = 0;
        const int rc = SSL_read_ex(ssl_, &byte, 1, &got);
        if (rc == 1) return false;  // application data no request asked for
        const int error = SSL_get_error(ssl_, rc);
        // Whatever else came is taken in; a record only partly here may
        // still be data, and is not waited for.
        if (error == SSL_ERROR_WANT_READ) return SSL_has_pending(ssl_) == 0;
        // A key update to answer goes out with the next request.
        if (error == SSL_ERROR_WANT_WRITE) return true;
        return false;  // the end of the stream, or a failure
    }
}

bool Connection::readable() {
    char byte;
    const ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool Connection::quiet() { return (SSL_has_pending(ssl_) == 0 && !readable()) || takeInControlRecords(); }

void Connection::shrinkBuffers() {
    if (buffer_.capacity() > KEPT_BUFFER_BYTES) buffer_.shrink_to_fit();
    if (answer_.body.capacity() > KEPT_BUFFER_BYTES) std::string().swap(answer_.body);
}

}  // namespace TgBot
