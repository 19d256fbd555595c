// The request rules of the client. The defaults are the production rules;
// tests shorten the pauses and time-outs.
#pragma once

#include <chrono>

namespace TgBot {

struct ClientOptions {
    // Time-out of one try of a request (connecting included).
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(25)};
    // A TgLongPoll sets the time-out of every request to its long-poll
    // time-out plus this margin, so a poll the server holds is not cut off.
    std::chrono::milliseconds longPollMargin{std::chrono::seconds(5)};
    // How many times a failed request is tried again, and the pause between
    // tries (a 429 waits its retry_after instead when that is longer). When
    // a kept-alive connection fails before any answer, the next try goes at
    // once, on a new connection; every later try of the request opens a
    // new connection too, so the at-once try happens once per request at
    // most.
    int retries = 3;
    std::chrono::milliseconds retryPause{std::chrono::seconds(1)};
    // Connections are kept alive and reused; off only to measure the cost
    // of a new TLS connection per request.
    bool keepAlive = true;
};

// Whether a failed request is tried again by the client's rule above, or
// only resent at once after a stale kept-alive connection: for callers that
// wait passing failures out themselves and must not sleep inside a request.
enum class Retries { AsConfigured, None };

}  // namespace TgBot
