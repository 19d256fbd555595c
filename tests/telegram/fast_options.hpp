// Client options for tests: the production rules with short pauses, so a
// test of four tries takes milliseconds, not seconds.
#pragma once

#include <chrono>

#include "telegram/client_options.hpp"

namespace qx_test {

inline TgBot::ClientOptions fast_options() {
    TgBot::ClientOptions options;
    options.retryPause = std::chrono::milliseconds(10);
    options.requestTimeout = std::chrono::seconds(10);
    return options;
}

}  // namespace qx_test
