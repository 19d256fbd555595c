// Base address parsing and request targets; see endpoint.hpp.
#include "telegram/endpoint.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>

namespace TgBot {

Endpoint parseBaseUrl(const std::string& baseUrl) {
    const auto parsed = boost::urls::parse_absolute_uri(baseUrl);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->host_address().empty() ||
        parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment())
        throw std::invalid_argument("the Bot API address must be https://host[:port][/path]");
    Endpoint endpoint;
    endpoint.host = parsed->host_address();
    endpoint.port = parsed->has_port() ? std::string(parsed->port()) : "443";
    endpoint.hostHeader = std::string(parsed->encoded_host_and_port());
    endpoint.pathPrefix = std::string(parsed->encoded_path());
    while (!endpoint.pathPrefix.empty() && endpoint.pathPrefix.back() == '/') endpoint.pathPrefix.pop_back();
    return endpoint;
}

std::string methodTarget(const Endpoint& endpoint, const std::string& token, const char* method) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string target = endpoint.pathPrefix;
    target += "/bot";
    // Letters, digits and ":_-.~" are copied as they are. Any other byte becomes "%" and two
    // uppercase hex digits: a space gives "%20" and "/" gives "%2F", so the token stays one path
    // segment.
    for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        const bool safe = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == ':' || byte == '_' || byte == '-' ||
                          byte == '.' || byte == '~';
        if (safe) {
            target += c;
        } else {
            target += '%';
            target += HEX[byte >> 4];
            target += HEX[byte & 0x0F];
        }
    }
    target += '/';
    // The method is appended as given. With "" the target ends in "/", which is the form the
    // client's fixed request line uses.
    target += method;
    return target;
}

}  // namespace TgBot
