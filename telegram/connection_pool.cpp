// Pooled connections and the client's TLS context; see connection_pool.hpp.
#include "telegram/connection_pool.hpp"

#include <openssl/ssl.h>

#include "common/trust_store.hpp"

namespace TgBot {

ConnectionPool::ConnectionPool(Endpoint endpoint)
    : endpoint_(std::move(endpoint)), tls_(boost::asio::ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    // The system trust store; SSL_CERT_FILE / SSL_CERT_DIR may point elsewhere.
    quvix::tls::use_system_trust_store(tls_.native_handle());
    tls_.set_verify_mode(boost::asio::ssl::verify_peer);
}

// A thread takes back the connection it used last when that one is idle:
// its state is still in this core's caches, where a connection handed
// between sending threads costs each request its cache misses (a third
// more CPU with 4 threads).
std::unique_ptr<Connection> ConnectionPool::takeIdle() {
    thread_local const Connection* usedLast = nullptr;  // compared, never used
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            if (idle_.empty()) return nullptr;
            auto mine = idle_.end() - 1;
            for (auto it = idle_.begin(); it != idle_.end(); ++it)
                if (it->get() == usedLast) mine = it;
            connection = std::move(*mine);
            idle_.erase(mine);
        }
        usedLast = connection.get();
        // One the server has written data to or closed since is dropped
        // (outside the lock), and the next one tried.
        if (connection->quiet()) return connection;
    }
}

std::unique_ptr<Connection> ConnectionPool::open(Deadline deadline, boost::system::error_code& ec) {
    auto connection = std::make_unique<Connection>(tls_, endpoint_);
    ec = connection->open(deadline);
    if (ec) return nullptr;
    return connection;
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> connection) {
    connection->shrinkBuffers();
    std::unique_lock lock(mutex_);
    if (idle_.size() >= MAX_IDLE) {
        lock.unlock();  // closing happens outside the lock
        return;
    }
    idle_.push_back(std::move(connection));
}

}  // namespace TgBot
