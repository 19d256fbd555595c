// One entry of getUpdates. Only the two kinds the bot routes are kept;
// an update of any other kind (an edited message, a poll, ...) has both null.
#pragma once

#include <cstdint>
#include <memory>

#include "telegram/message.hpp"

namespace TgBot {

struct Update {
    using Ptr = std::shared_ptr<Update>;

    std::int64_t updateId = 0;
    Message::Ptr message;
    Message::Ptr channelPost;
};

}  // namespace TgBot
