// The request rules of the Bot API client: every method is a POST of a JSON
// body to <base>/bot<token>/<method>; a failed try is repeated after a pause
// (a 429 waits the retry_after it gives), a 4xx other than 429 fails at once,
// and the last failure is thrown as TgException with the Bot API's
// description or the transport's error text, the token masked in it.
//
// Safe for any number of threads at once; see connection_pool.hpp for why
// no call waits on another.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "telegram/client_options.hpp"
#include "telegram/connection_pool.hpp"

namespace TgBot {

class HttpsClient {
public:
    // Throws std::invalid_argument for a base address that is not https.
    HttpsClient(std::string token, const std::string& baseUrl, const ClientOptions& options);

    // Calls one method with its parameters written as a JSON object and
    // returns the "result" of its answer as JSON text (well-formed, with no
    // whitespace around it; see json_text.hpp); throws TgException when the
    // request fails for good: after the client's retries, or after one try
    // with Retries::None.
    std::string callWithBody(const char* method, std::string_view body, Retries retries = Retries::AsConfigured);

    std::chrono::milliseconds requestTimeout() const;
    void setRequestTimeout(std::chrono::milliseconds timeout);
    const ClientOptions& options() const { return options_; }

private:
    const std::string token_;
    const ClientOptions options_;
    ConnectionPool pool_;
    // The fixed parts of every request: "POST <prefix>/bot<token>/", and
    // the header fields after the method name up to the body's length.
    const std::string requestLine_;
    const std::string headFields_;
    std::atomic<std::chrono::milliseconds::rep> timeoutMs_;
};

}  // namespace TgBot
