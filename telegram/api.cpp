// The Bot API methods; see api.hpp.
#include "telegram/api.hpp"

#include <charconv>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telegram/https_client.hpp"
#include "telegram/json_text.hpp"
#include "telegram/parsing.hpp"
#include "telegram/tg_exception.hpp"

namespace TgBot {
namespace {

// {"chat_id":<chatId>,"<field>":"<text>"}
std::string chatAndText(std::int64_t chatId, const char* field, std::string_view text) {
    std::string body;
    body.reserve(32 + text.size() + text.size() / 8);
    body += "{\"chat_id\":";
    char number[24];
    body.append(number, std::to_chars(number, number + sizeof number, chatId).ptr);
    body += ",\"";
    body += field;
    body += "\":";
    appendJsonString(body, text);
    body += '}';
    return body;
}

// The Message a send returns, read straight from the result's text with
// the rules of parsing.hpp: only the fields a Message holds are decoded.
// A missing field is an empty view.
[[noreturn]] void malformed() { throw TgException(BAD_RESPONSE); }

template <typename T>
T integer(std::string_view value) {
    const auto number = value.empty() || jsonKind(value) != JsonKind::Number ? std::nullopt : jsonInteger(value);
    if (!number) malformed();
    if (number->negative) {
        if (number->negativeValue < std::numeric_limits<T>::min()) malformed();
        return static_cast<T>(number->negativeValue);
    }
    if (number->value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) malformed();
    return static_cast<T>(number->value);
}

template <typename T>
T optionalInteger(std::string_view value) {
    return value.empty() || value == "null" ? T{} : integer<T>(value);
}

std::string optionalString(std::string_view value) {
    if (value.empty() || value == "null") return {};
    if (jsonKind(value) != JsonKind::String) malformed();
    return decodedString(value);
}

bool optionalBool(std::string_view value) {
    if (value.empty() || value == "null") return false;
    if (value != "true" && value != "false") malformed();
    return value == "true";
}

// Calls `field(key, value)` for the members of an object; a duplicate key
// counts by its last value, as in a document tree.
template <typename Field>
void readObject(std::string_view value, Field&& field) {
    if (value.empty() || jsonKind(value) != JsonKind::Object) malformed();
    forEachMember(value, field);
}

User::Ptr readUser(std::string_view value) {
    std::string_view id, isBot, firstName, lastName, username;
    readObject(value, [&](std::string_view key, std::string_view v) {
        if (key == "id") id = v;
        else if (key == "is_bot") isBot = v;
        else if (key == "first_name") firstName = v;
        else if (key == "last_name") lastName = v;
        else if (key == "username") username = v;
    });
    auto user = std::make_shared<User>();
    user->id = integer<std::int64_t>(id);
    user->isBot = optionalBool(isBot);
    user->firstName = optionalString(firstName);
    user->lastName = optionalString(lastName);
    user->username = optionalString(username);
    return user;
}

Chat::Ptr readChat(std::string_view value) {
    std::string_view id, type, title, username, firstName;
    readObject(value, [&](std::string_view key, std::string_view v) {
        if (key == "id") id = v;
        else if (key == "type") type = v;
        else if (key == "title") title = v;
        else if (key == "username") username = v;
        else if (key == "first_name") firstName = v;
    });
    auto chat = std::make_shared<Chat>();
    chat->id = integer<std::int64_t>(id);
    chat->type = optionalString(type);
    chat->title = optionalString(title);
    chat->username = optionalString(username);
    chat->firstName = optionalString(firstName);
    return chat;
}

Message::Ptr readMessage(std::string_view value) {
    std::string_view messageId, date, chat, from, text;
    readObject(value, [&](std::string_view key, std::string_view v) {
        if (key == "message_id") messageId = v;
        else if (key == "date") date = v;
        else if (key == "chat") chat = v;
        else if (key == "from") from = v;
        else if (key == "text") text = v;
    });
    auto message = std::make_shared<Message>();
    message->messageId = integer<std::int32_t>(messageId);
    message->date = optionalInteger<std::int64_t>(date);
    message->chat = readChat(chat);
    if (!from.empty()) message->from = readUser(from);
    message->text = optionalString(text);
    return message;
}

}  // namespace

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
    return readMessage(client_.callWithBody("sendMessage", chatAndText(chatId, "text", text)));
}

Message::Ptr Api::sendSticker(std::int64_t chatId, const std::string& sticker) const {
    return readMessage(client_.callWithBody("sendSticker", chatAndText(chatId, "sticker", sticker)));
}

}  // namespace TgBot
