// Bot API objects from JSON; see parsing.hpp.
#include "telegram/parsing.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "telegram/tg_exception.hpp"

namespace TgBot {
namespace {

// Where a field sits, as a chain of keys up to the value being parsed. It
// is only turned into text when something is wrong, so a good response
// costs no string.
struct Where {
    const Where* parent;
    const char* key;  // null at the top

    Where at(const char* child) const { return Where{this, child}; }

    std::string text() const {
        if (key == nullptr) return parent == nullptr ? "the value" : parent->text();
        if (parent == nullptr || parent->key == nullptr) return key;
        return parent->text() + "." + key;
    }
};

constexpr Where TOP{nullptr, nullptr};

class FieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void wrong(const Where& where, const std::string& what) { throw FieldError(where.text() + " " + what); }

[[noreturn]] void wrongType(const Where& where, const nlohmann::json& value, const char* wanted) {
    wrong(where, std::string("is ") + quvix::commons::json_type_phrase(value) + ", not " + wanted);
}

const nlohmann::json& requireObject(const nlohmann::json& value, const Where& where) {
    if (!value.is_object()) wrongType(where, value, "an object");
    return value;
}

// A JSON number that is a whole number within the range of T. Floats and
// out-of-range numbers are refused rather than converted, so an odd
// response can never wrap into another chat's identifier.
template <typename T>
T integer(const nlohmann::json& value, const Where& where) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) wrong(where, "is out of range");
        return static_cast<T>(v);
    }
    if (value.is_number_float()) wrong(where, "is not an integer of at most 64 bits");
    if (!value.is_number_integer()) wrongType(where, value, "an integer");
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) wrong(where, "is out of range");
    return static_cast<T>(v);
}

template <typename T>
T requiredInteger(const nlohmann::json& object, const Where& where, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) wrong(where.at(key), "is missing");
    return integer<T>(*it, where.at(key));
}

template <typename T>
T optionalInteger(const nlohmann::json& object, const Where& where, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? T{} : integer<T>(*it, where.at(key));
}

std::string optionalString(const nlohmann::json& object, const Where& where, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) wrongType(where.at(key), *it, "a string");
    return it->get<std::string>();
}

bool optionalBool(const nlohmann::json& object, const Where& where, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return false;
    if (!it->is_boolean()) wrongType(where.at(key), *it, "a boolean");
    return it->get<bool>();
}

User::Ptr readUser(const nlohmann::json& value, const Where& where) {
    const auto& object = requireObject(value, where);
    auto user = std::make_shared<User>();
    user->id = requiredInteger<std::int64_t>(object, where, "id");
    user->isBot = optionalBool(object, where, "is_bot");
    user->firstName = optionalString(object, where, "first_name");
    user->lastName = optionalString(object, where, "last_name");
    user->username = optionalString(object, where, "username");
    return user;
}

Chat::Ptr readChat(const nlohmann::json& value, const Where& where) {
    const auto& object = requireObject(value, where);
    auto chat = std::make_shared<Chat>();
    chat->id = requiredInteger<std::int64_t>(object, where, "id");
    chat->type = optionalString(object, where, "type");
    chat->title = optionalString(object, where, "title");
    chat->username = optionalString(object, where, "username");
    chat->firstName = optionalString(object, where, "first_name");
    return chat;
}

Message::Ptr readMessage(const nlohmann::json& value, const Where& where) {
    const auto& object = requireObject(value, where);
    auto message = std::make_shared<Message>();
    message->messageId = requiredInteger<std::int32_t>(object, where, "message_id");
    message->date = optionalInteger<std::int64_t>(object, where, "date");
    const auto chat = object.find("chat");
    if (chat == object.end()) wrong(where.at("chat"), "is missing");
    message->chat = readChat(*chat, where.at("chat"));
    if (const auto from = object.find("from"); from != object.end()) message->from = readUser(*from, where.at("from"));
    message->text = optionalString(object, where, "text");
    return message;
}

// A response to one of our own requests: unreadable is a failed request.
template <typename Read>
auto readResponse(const nlohmann::json& value, Read read) {
    try {
        return read(value, TOP);
    } catch (const FieldError&) {
        throw TgException(BAD_RESPONSE);
    }
}

}  // namespace

User::Ptr parseUser(const nlohmann::json& value) { return readResponse(value, readUser); }
Chat::Ptr parseChat(const nlohmann::json& value) { return readResponse(value, readChat); }
Message::Ptr parseMessage(const nlohmann::json& value) { return readResponse(value, readMessage); }

Update::Ptr parseUpdate(const nlohmann::json& value) {
    constexpr Where update{nullptr, nullptr};
    auto result = std::make_shared<Update>();
    try {
        const auto& object = requireObject(value, Where{&update, "the update"});
        const auto id = requiredInteger<std::int64_t>(object, update, "update_id");
        // Confirming an update sends its id + 1 as the offset, and a negative
        // offset means something else to the Bot API: an id outside this
        // range could never be confirmed, so it would come back for ever.
        if (id < 0 || id == std::numeric_limits<std::int64_t>::max()) wrong(update.at("update_id"), "is out of range");
        result->updateId = id;
        result->idRead = true;
        if (const auto it = object.find("message"); it != object.end())
            result->message = readMessage(*it, update.at("message"));
        if (const auto it = object.find("channel_post"); it != object.end())
            result->channelPost = readMessage(*it, update.at("channel_post"));
    } catch (const FieldError& e) {
        result->message = nullptr;
        result->channelPost = nullptr;
        result->unreadable = e.what();
    }
    return result;
}

}  // namespace TgBot
