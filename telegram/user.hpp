// A Telegram user, as the Bot API describes one; the bot reads its own
// user name from getMe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace TgBot {

struct User {
    using Ptr = std::shared_ptr<User>;

    std::int64_t id = 0;
    bool isBot = false;
    std::string firstName;
    std::string lastName;
    std::string username;  // without the leading "@"; empty when the user has none
};

}  // namespace TgBot
