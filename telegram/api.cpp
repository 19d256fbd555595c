// The Bot API methods; see api.hpp.
#include "telegram/api.hpp"

#include <nlohmann/json.hpp>

#include "telegram/https_client.hpp"
#include "telegram/parsing.hpp"
#include "telegram/tg_exception.hpp"

namespace TgBot {

User::Ptr Api::getMe() const { return parseUser(client_.call("getMe", nlohmann::json::object())); }

bool Api::deleteWebhook(bool dropPendingUpdates) const {
    const auto result = client_.call("deleteWebhook", {{"drop_pending_updates", dropPendingUpdates}});
    return result.is_boolean() && result.get<bool>();
}

std::vector<Update::Ptr> Api::getUpdates(std::int64_t offset, std::int32_t limit, std::int32_t timeout) const {
    const auto result = client_.call("getUpdates", {{"offset", offset}, {"limit", limit}, {"timeout", timeout}});
    if (!result.is_array()) throw TgException(BAD_RESPONSE);
    std::vector<Update::Ptr> updates;
    updates.reserve(result.size());
    for (const auto& update : result) updates.push_back(parseUpdate(update));
    return updates;
}

Message::Ptr Api::sendMessage(std::int64_t chatId, const std::string& text) const {
    return parseMessage(client_.call("sendMessage", {{"chat_id", chatId}, {"text", text}}));
}

Message::Ptr Api::sendSticker(std::int64_t chatId, const std::string& sticker) const {
    return parseMessage(client_.call("sendSticker", {{"chat_id", chatId}, {"sticker", sticker}}));
}

}  // namespace TgBot
