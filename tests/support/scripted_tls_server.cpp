// The scripted TLS server; see scripted_tls_server.hpp.
//
// One thread accepts, and each connection gets a thread that runs the
// script on a blocking socket. Waits (a pace, a pause, a stall) sit on one
// condition variable that stopping wakes; a read waits in poll() in short
// steps so that it sees the stop and the script's give-up time.
#include "scripted_tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qx_test {
namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A request is whole once its head and a body of its Content-Length are in.
bool whole_request(const std::string& data) {
    // Finds the end of the head first; with no blank line yet, the request is never whole, however
    // many bytes have come.
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = data.substr(0, head_end);
    // Lowercased so that the field name matches in any case. The search starts at "\r\n", so the
    // request line itself can never match. The 17 skipped is the length of "\r\ncontent-length:",
    // and stoul skips the spaces after it: for "...\r\ncontent-length: 12" the request is whole
    // once data holds head_end + 4 + 12 bytes.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const auto field = head.find("\r\ncontent-length:"); field != std::string::npos)
        length = std::stoul(head.substr(field + 17));
    return data.size() >= head_end + 4 + length;
}

}  // namespace

// Shared by the acceptor thread, every connection thread and the public accessors. The mutex
// guards stopping, the three counters, open_sockets and connections; wake is notified on stop and
// on each new request or answer.
struct ScriptedTlsServer::State {
    ScriptedTlsOptions options;
    SSL_CTX* tls = nullptr;
    int listener = -1;
    unsigned short port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable wake;
    bool stopping = false;
    std::size_t accepted = 0;
    std::size_t requests = 0;
    std::size_t answers = 0;
    // Kept so that the destructor can shut down every live socket and end a blocked send or recv.
    std::set<int> open_sockets;
    std::vector<std::thread> connections;
    std::thread acceptor;

    // One connection: the socket, and OpenSSL between two memory BIOs.
    struct Link {
        int fd;
        SSL* ssl;
        BIO* in;   // what came from the socket, for OpenSSL to read
        BIO* out;  // what OpenSSL wrote, for the socket
        // Set once in serve, at the connection's start, so the whole connection shares one
        // deadline rather than one per step.
        Clock::time_point give_up;
    };

    // Sleeps for `duration`; false when the server stops or the script
    // gives up first.
    bool pause_for(milliseconds duration, const Link& link) {
        std::unique_lock lock(mutex);
        // The wait ends at the earlier of the duration and the deadline: a 100 ms pause with 30 ms
        // left returns after 30 ms, with false.
        const auto until = std::min(Clock::now() + duration, link.give_up);
        wake.wait_until(lock, until, [&] { return stopping; });
        return !stopping && Clock::now() < link.give_up;
    }

    // Reads from the socket into OpenSSL's input, at most `most` bytes.
    bool feed(Link& link, std::size_t most) {
        char data[64 * 1024];
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return false;
            }
            if (Clock::now() >= link.give_up) return false;
            pollfd readable{link.fd, POLLIN, 0};
            // A 20 ms poll makes the loop re-check stopping and the deadline at least that often;
            // a timeout or a poll error simply loops.
            if (::poll(&readable, 1, 20) <= 0) continue;
            // A recv of 0 (the peer closed) or an error ends the connection. `most` is how
            // drain_bytes limits each read.
            const ssize_t got = ::recv(link.fd, data, std::min(most, sizeof data), 0);
            if (got <= 0) return false;
            BIO_write(link.in, data, static_cast<int>(got));
            return true;
        }
    }

    // Sends what OpenSSL has written: at once, or `step` bytes every pace.
    bool flush(Link& link, std::size_t step) {
        char data[64 * 1024];
        // Reads the output BIO in chunks of at most `step` bytes, capped at the 64 KiB buffer. It
        // paces only when step is below that cap, as in trickling, and never after the last chunk:
        // with step 1 each byte is sent, then pace passes before the next.
        while (BIO_ctrl_pending(link.out) > 0) {
            const int got = BIO_read(link.out, data, static_cast<int>(std::min(step, sizeof data)));
            for (int sent = 0; sent < got;) {
                const ssize_t now = ::send(link.fd, data + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (now <= 0) return false;
                sent += static_cast<int>(now);
            }
            if (step < sizeof data && BIO_ctrl_pending(link.out) > 0 && !pause_for(options.pace, link)) return false;
        }
        return true;
    }

    bool handshake(Link& link) {
        for (;;) {
            // OpenSSL writes into the memory BIO, so its output must be flushed after every step.
            // Only WANT_READ goes on, after more socket bytes are fed in.
            const int rc = SSL_do_handshake(link.ssl);
            if (!flush(link, SIZE_MAX)) return false;
            if (rc == 1) return true;
            if (SSL_get_error(link.ssl, rc) != SSL_ERROR_WANT_READ || !feed(link, SIZE_MAX)) return false;
        }
    }

    bool read_request(Link& link) {
        std::string request;
        char data[16 * 1024];
        while (!whole_request(request)) {
            // SSL_read gives WANT_READ while a record is incomplete. Anything OpenSSL has queued
            // is sent before waiting for input; in slow mode each wait is one pace and then at
            // most drain_bytes.
            const int got = SSL_read(link.ssl, data, sizeof data);
            if (got > 0) {
                request.append(data, static_cast<std::size_t>(got));
                continue;
            }
            if (SSL_get_error(link.ssl, got) != SSL_ERROR_WANT_READ || !flush(link, SIZE_MAX)) return false;
            const bool slow = options.drain_bytes > 0;
            if (slow && !pause_for(options.pace, link)) return false;
            if (!feed(link, slow ? options.drain_bytes : SIZE_MAX)) return false;
        }
        // Counted only once the request is whole; notifying lets waiters re-check.
        std::lock_guard lock(mutex);
        ++requests;
        wake.notify_all();
        return true;
    }

    bool answer(Link& link, Reply reply) {
        // The head announces the configured body's length whatever the reply is, so a stalled
        // answer promises a body that never comes.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(options.body.size()) + "\r\n\r\n";
        switch (reply) {
        case Reply::Silent:
            // Holds the connection until the deadline or the stop, then ends it by returning
            // false.
            pause_for(options.give_up_after, link);
            return false;
        case Reply::HeadThenStall:
            if (!pause_for(options.pause, link)) return false;
            SSL_write(link.ssl, head.data(), static_cast<int>(head.size()));
            flush(link, SIZE_MAX);
            pause_for(options.give_up_after, link);
            return false;
        case Reply::Normal:
        case Reply::Trickled: {
            const std::string whole = head + options.body;
            SSL_write(link.ssl, whole.data(), static_cast<int>(whole.size()));
            // With a step of 1, every byte of the encrypted records is sent a pace apart, head and
            // body alike.
            if (!flush(link, reply == Reply::Trickled ? 1 : SIZE_MAX)) return false;
            break;
        }
        }
        // Each SSL_do_handshake pushes the queued record into the output BIO before the next one
        // is queued.
        if (options.control_records_after_answer) {
            // One at a time: OpenSSL queues no key update behind a ticket.
            if (SSL_new_session_ticket(link.ssl) != 1 || SSL_do_handshake(link.ssl) != 1 ||
                SSL_key_update(link.ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(link.ssl) != 1 ||
                !flush(link, SIZE_MAX))
                return false;
        }
        // Counted only after the control records, if any, have been flushed too.
        std::lock_guard lock(mutex);
        ++answers;
        wake.notify_all();
        return true;
    }

    void serve(int fd) {
        // The deadline starts here. SSL_set_bio hands both BIOs to the SSL object, so SSL_free
        // below frees them as well.
        Link link{fd, SSL_new(tls), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()),
                  Clock::now() + options.give_up_after};
        SSL_set_bio(link.ssl, link.in, link.out);
        SSL_set_accept_state(link.ssl);
        if (handshake(link))
            for (std::size_t i = 0;; ++i) {
                if (!read_request(link)) break;
                if (!answer(link, i < options.replies.size() ? options.replies[i] : Reply::Normal)) break;
            }
        SSL_free(link.ssl);
        std::lock_guard lock(mutex);
        // The fd is removed under the lock before close, so the destructor can never shut down a
        // number the kernel has already reused.
        open_sockets.erase(fd);
        ::close(fd);
    }

    // After the destructor shuts down the listener, accept fails and the loop sees stopping. A
    // socket accepted just as it stops is closed. Threads are added under the lock, so none is
    // added once stopping is set.
    void accept_connections() {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            std::lock_guard lock(mutex);
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            ++accepted;
            open_sockets.insert(fd);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }
};

ScriptedTlsServer::ScriptedTlsServer(ScriptedTlsOptions options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    s.tls = SSL_CTX_new(TLS_server_method());
    // TLS 1.2 is the lowest version allowed, and no maximum is set, so the client may negotiate
    // 1.2 or 1.3.
    if (!s.tls || SSL_CTX_set_min_proto_version(s.tls, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(s.tls, s.options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.tls, s.options.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted TLS server: cannot set up TLS");

    s.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener before listen so that accepted sockets inherit the small buffer.
    if (s.options.drain_bytes > 0) {
        // Accepted sockets take it over: a small window keeps the client's
        // data in its own socket.
        const int small = 4096;
        ::setsockopt(s.listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads
    // back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener, 16) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("scripted TLS server: cannot listen");
    s.port = ntohs(address.sin_port);
    // Capturing State by reference holds because it lives behind a unique_ptr and is joined in the
    // destructor.
    s.acceptor = std::thread([&s] { s.accept_connections(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        // Setting the flag and shutting the sockets under one lock means no connection registered
        // afterwards can escape the shutdown.
        s.stopping = true;
        for (const int fd : s.open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    s.wake.notify_all();
    ::shutdown(s.listener, SHUT_RDWR);
    s.acceptor.join();
    // Joined only after the acceptor, once the vector can no longer grow.
    for (auto& connection : s.connections) connection.join();
    ::close(s.listener);
    // Freed last, after every thread that used SSL objects made from it has ended.
    SSL_CTX_free(s.tls);
}

std::string ScriptedTlsServer::base_url() const { return "https://localhost:" + std::to_string(state_->port); }

unsigned short ScriptedTlsServer::port() const { return state_->port; }

std::size_t ScriptedTlsServer::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t ScriptedTlsServer::requests_read() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t ScriptedTlsServer::answers_written() const {
    std::lock_guard lock(state_->mutex);
    return state_->answers;
}

bool ScriptedTlsServer::wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->wake.wait_for(lock, timeout, [&] { return state_->answers >= count; });
}

}  // namespace qx_test
