// The one exception type of the client: a Bot API request that failed for
// good, after the retries. what() is the Bot API's own description
// ("Unauthorized", "Forbidden: bot was blocked by the user") or the
// transport's error text; it never holds the request address or the token
// (a description that echoes the token shows a mark in its place).
//
// passing() tells a failure that may go away if the same request is sent
// again later (no answer at all, a time-out, a 5xx, a 429, an answer that
// was no Bot API envelope at all) from a refusal that will not (401, 403,
// 404, 409 and every other 4xx): callers that must not lose a request wait
// the first kind out, `retryAfter()` (the 429's retry_after, else 0) at
// least, and give up only on the second. An envelope whose result cannot
// be read is no passing failure either: the server did answer, and for a
// send the message may well have been delivered.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace TgBot {

class TgException : public std::runtime_error {
public:
    explicit TgException(const std::string& description, int errorCode = 0, bool passing = false,
                         std::chrono::milliseconds retryAfter = {})
        : std::runtime_error(description), errorCode_(errorCode), passing_(passing), retryAfter_(retryAfter) {}

    // The Bot API's error_code, else the HTTP status; 0 when no answer came.
    int errorCode() const noexcept { return errorCode_; }
    bool passing() const noexcept { return passing_; }
    std::chrono::milliseconds retryAfter() const noexcept { return retryAfter_; }

private:
    int errorCode_;
    bool passing_;
    std::chrono::milliseconds retryAfter_;
};

}  // namespace TgBot
