// The reference for the client's cost per request: the plainest synchronous
// Boost.Beast HTTPS client on one kept-alive connection, writing a
// sendMessage POST and reading its answer in a loop, nothing else (no
// time-outs, no retries, no reading of the answer's JSON).
#pragma once

#include <memory>
#include <string>

namespace qx_bench {

class RawBeastSender {
public:
    // Opens one verified TLS connection to localhost:`port`. Throws on failure.
    RawBeastSender(unsigned short port, std::string token);
    ~RawBeastSender();

    // Sends `requests` sendMessage requests. Returns false, with the reason
    // on standard error, when one fails.
    bool send(long chat_id, const std::string& text, int requests);

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace qx_bench
