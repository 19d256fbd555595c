// A Telegram chat: where a message came from and where answers go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace TgBot {

struct Chat {
    using Ptr = std::shared_ptr<Chat>;

    std::int64_t id = 0;   // 64-bit signed: groups and channels are negative
    std::string type;      // "private", "group", "supergroup" or "channel"
    std::string title;     // groups and channels
    std::string username;  // without the leading "@"; empty when none
    std::string firstName; // private chats: the other person's first name
};

}  // namespace TgBot
