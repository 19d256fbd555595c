// Where the Bot API is: the parts of the base address ("https://host[:port]
// [/prefix]") that a connection and a request need.
#pragma once

#include <string>

namespace TgBot {

struct Endpoint {
    std::string host;        // for name resolution, SNI and certificate checks
    std::string port;        // "443" unless the address names one
    std::string hostHeader;  // host[:port] as the address writes it
    std::string pathPrefix;  // path of the base address, without a trailing slash
};

// Throws std::invalid_argument for an address that is not https:// with a
// host, or that carries a query, a fragment or user information.
Endpoint parseBaseUrl(const std::string& baseUrl);

// The request target of one method: prefix + "/bot" + token + "/" + method,
// with every byte of the token outside the URL-safe set percent-encoded, so
// no token can change the shape of the request line.
std::string methodTarget(const Endpoint& endpoint, const std::string& token, const char* method);

}  // namespace TgBot
