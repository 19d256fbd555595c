// An incoming message or channel post, with the fields the bot's handlers
// read. Fields the bot has no use for (photos, entities, ...) are not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "telegram/chat.hpp"
#include "telegram/user.hpp"

namespace TgBot {

struct Message {
    using Ptr = std::shared_ptr<Message>;

    std::int32_t messageId = 0;
    std::int64_t date = 0;  // Unix time
    Chat::Ptr chat;         // never null
    User::Ptr from;         // null for channel posts
    std::string text;       // empty when the message has none (a sticker, a photo)
};

}  // namespace TgBot
