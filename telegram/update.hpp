// One entry of getUpdates. Only the two kinds the bot routes are kept;
// an update of any other kind (an edited message, a poll, ...) has both null,
// and so has one that could not be read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "telegram/message.hpp"

namespace TgBot {

struct Update {
    using Ptr = std::shared_ptr<Update>;

    std::int64_t updateId = 0;
    // False when the entry had no update_id that can be confirmed: such an
    // entry moves no offset.
    bool idRead = false;
    Message::Ptr message;
    Message::Ptr channelPost;
    // Empty when the update was read; otherwise which field is wrong and how
    // ("message.chat.id is a string, not an integer").
    std::string unreadable;
};

}  // namespace TgBot
