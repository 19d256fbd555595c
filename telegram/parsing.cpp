// Bot API objects from JSON; see parsing.hpp.
#include "telegram/parsing.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "telegram/tg_exception.hpp"

namespace TgBot {
namespace {

[[noreturn]] void malformed() { throw TgException(BAD_RESPONSE); }

const nlohmann::json& requireObject(const nlohmann::json& value) {
    if (!value.is_object()) malformed();
    return value;
}

// A JSON number that is a whole number within the range of T. Floats and
// out-of-range numbers are refused rather than converted, so an odd
// response can never wrap into another chat's identifier.
template <typename T>
T integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) malformed();
        return static_cast<T>(v);
    }
    if (!value.is_number_integer()) malformed();
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) malformed();
    return static_cast<T>(v);
}

template <typename T>
T requiredInteger(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) malformed();
    return integer<T>(*it);
}

template <typename T>
T optionalInteger(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? T{} : integer<T>(*it);
}

std::string optionalString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) malformed();
    return it->get<std::string>();
}

bool optionalBool(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return false;
    if (!it->is_boolean()) malformed();
    return it->get<bool>();
}

}  // namespace

User::Ptr parseUser(const nlohmann::json& value) {
    const auto& object = requireObject(value);
    auto user = std::make_shared<User>();
    user->id = requiredInteger<std::int64_t>(object, "id");
    user->isBot = optionalBool(object, "is_bot");
    user->firstName = optionalString(object, "first_name");
    user->lastName = optionalString(object, "last_name");
    user->username = optionalString(object, "username");
    return user;
}

Chat::Ptr parseChat(const nlohmann::json& value) {
    const auto& object = requireObject(value);
    auto chat = std::make_shared<Chat>();
    chat->id = requiredInteger<std::int64_t>(object, "id");
    chat->type = optionalString(object, "type");
    chat->title = optionalString(object, "title");
    chat->username = optionalString(object, "username");
    chat->firstName = optionalString(object, "first_name");
    return chat;
}

Message::Ptr parseMessage(const nlohmann::json& value) {
    const auto& object = requireObject(value);
    auto message = std::make_shared<Message>();
    message->messageId = requiredInteger<std::int32_t>(object, "message_id");
    message->date = optionalInteger<std::int64_t>(object, "date");
    const auto chat = object.find("chat");
    if (chat == object.end()) malformed();
    message->chat = parseChat(*chat);
    if (const auto from = object.find("from"); from != object.end()) message->from = parseUser(*from);
    message->text = optionalString(object, "text");
    return message;
}

Update::Ptr parseUpdate(const nlohmann::json& value) {
    const auto& object = requireObject(value);
    auto update = std::make_shared<Update>();
    update->updateId = requiredInteger<std::int64_t>(object, "update_id");
    if (const auto it = object.find("message"); it != object.end()) update->message = parseMessage(*it);
    if (const auto it = object.find("channel_post"); it != object.end())
        update->channelPost = parseMessage(*it);
    return update;
}

}  // namespace TgBot
