// The connections of one client: one TLS context for the client's whole life
// (loading the trust store is the expensive part of TLS set-up), and the idle
// kept-alive connections. A request takes an idle connection or opens a new
// one and gives it back when the exchange leaves it reusable: kept alive,
// and nothing after its answer. An idle connection on which data or the end
// of the stream has arrived is not used again (TLS records without data keep
// it). The lock only guards the idle list: no network I/O ever runs under
// it, so any number of threads send at once, each on its own connection.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "telegram/connection.hpp"
#include "telegram/endpoint.hpp"

namespace TgBot {

class ConnectionPool {
public:
    explicit ConnectionPool(Endpoint endpoint);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An idle connection on which nothing but TLS records without data has
    // arrived since its last answer, the one this thread used last if it is
    // such; null when there is none.
    std::unique_ptr<Connection> takeIdle();
    // A new connection, opened; null and `ec` set when opening failed.
    std::unique_ptr<Connection> open(Deadline deadline, boost::system::error_code& ec);
    // Only a reusable connection (Connection::reusable) is given back.
    void giveBack(std::unique_ptr<Connection> connection);

    const Endpoint& endpoint() const { return endpoint_; }

private:
    // More idle connections than this are closed instead of kept.
    static constexpr std::size_t MAX_IDLE = 16;

    const Endpoint endpoint_;
    boost::asio::ssl::context tls_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace TgBot
