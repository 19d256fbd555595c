// The one exception type of the client: a Bot API request that failed for
// good, after the retries. what() is the Bot API's own description
// ("Unauthorized", "Forbidden: bot was blocked by the user") or the
// transport's error text; it never holds the request address or the token
// (a description that echoes the token shows a mark in its place).
#pragma once

#include <stdexcept>
#include <string>

namespace TgBot {

class TgException : public std::runtime_error {
public:
    explicit TgException(const std::string& description, int errorCode = 0)
        : std::runtime_error(description), errorCode_(errorCode) {}

    // The Bot API's error_code, else the HTTP status; 0 when no answer came.
    int errorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

}  // namespace TgBot
