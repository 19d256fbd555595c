// Reading Bot API objects out of the JSON of a response. Fields the client
// does not know are ignored; a field of the wrong type, or a missing one
// that the object cannot do without, makes the response a failed request
// (TgException), never undefined behaviour.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "telegram/chat.hpp"
#include "telegram/message.hpp"
#include "telegram/update.hpp"
#include "telegram/user.hpp"

namespace TgBot {

User::Ptr parseUser(const nlohmann::json& value);
Chat::Ptr parseChat(const nlohmann::json& value);
Message::Ptr parseMessage(const nlohmann::json& value);
Update::Ptr parseUpdate(const nlohmann::json& value);

// The text of every TgException for a response the client cannot read.
inline constexpr const char* BAD_RESPONSE = "Bad response from the Bot API";

}  // namespace TgBot
