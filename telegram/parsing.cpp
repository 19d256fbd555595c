// Bot API objects from JSON text; see parsing.hpp.
#include "telegram/parsing.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "telegram/json_text.hpp"
#include "telegram/tg_exception.hpp"

namespace TgBot {
namespace {

// Where a field sits, as a chain of keys up to the value being read. It is
// only turned into text when something is wrong, so a good response costs
// no string.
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

// A field's value is its trimmed text; a missing field is an empty view
// (no value's text is empty).
bool absent(std::string_view value) { return value.empty() || value == "null"; }

[[noreturn]] void wrong(const Where& where, const std::string& what) { throw FieldError(where.text() + " " + what); }

[[noreturn]] void wrongType(const Where& where, std::string_view value, const char* wanted) {
    wrong(where, std::string("is ") + jsonTypePhrase(value) + ", not " + wanted);
}

// Calls `field(key, value)` for the members of an object.
template <typename Field>
void readObject(std::string_view value, const Where& where, Field&& field) {
    if (value.empty()) wrong(where, "is missing");
    if (jsonKind(value) != JsonKind::Object) wrongType(where, value, "an object");
    forEachMember(value, field);
}

// A JSON number that is a whole number within the range of T. Fractions,
// exponents and out-of-range numbers are refused rather than converted, so
// an odd response can never wrap into another chat's identifier.
template <typename T>
T integer(std::string_view value, const Where& where) {
    if (value.empty()) wrong(where, "is missing");
    if (jsonKind(value) != JsonKind::Number) wrongType(where, value, "an integer");
    const auto number = jsonInteger(value);
    if (!number) wrong(where, "is not an integer of at most 64 bits");
    if (number->negative) {
        if (number->negativeValue < std::numeric_limits<T>::min()) wrong(where, "is out of range");
        return static_cast<T>(number->negativeValue);
    }
    if (number->value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) wrong(where, "is out of range");
    return static_cast<T>(number->value);
}

template <typename T>
T optionalInteger(std::string_view value, const Where& where) {
    return absent(value) ? T{} : integer<T>(value, where);
}

std::string optionalString(std::string_view value, const Where& where) {
    if (absent(value)) return {};
    if (jsonKind(value) != JsonKind::String) wrongType(where, value, "a string");
    return decodedString(value);
}

bool optionalBool(std::string_view value, const Where& where) {
    if (absent(value)) return false;
    if (value != "true" && value != "false") wrongType(where, value, "a boolean");
    return value == "true";
}

User::Ptr readUser(std::string_view value, const Where& where) {
    std::string_view id, isBot, firstName, lastName, username;
    readObject(value, where, [&](std::string_view key, std::string_view v) {
        if (key == "id") id = v;
        else if (key == "is_bot") isBot = v;
        else if (key == "first_name") firstName = v;
        else if (key == "last_name") lastName = v;
        else if (key == "username") username = v;
    });
    auto user = std::make_shared<User>();
    user->id = integer<std::int64_t>(id, where.at("id"));
    user->isBot = optionalBool(isBot, where.at("is_bot"));
    user->firstName = optionalString(firstName, where.at("first_name"));
    user->lastName = optionalString(lastName, where.at("last_name"));
    user->username = optionalString(username, where.at("username"));
    return user;
}

Chat::Ptr readChat(std::string_view value, const Where& where) {
    std::string_view id, type, title, username, firstName;
    readObject(value, where, [&](std::string_view key, std::string_view v) {
        if (key == "id") id = v;
        else if (key == "type") type = v;
        else if (key == "title") title = v;
        else if (key == "username") username = v;
        else if (key == "first_name") firstName = v;
    });
    auto chat = std::make_shared<Chat>();
    chat->id = integer<std::int64_t>(id, where.at("id"));
    chat->type = optionalString(type, where.at("type"));
    chat->title = optionalString(title, where.at("title"));
    chat->username = optionalString(username, where.at("username"));
    chat->firstName = optionalString(firstName, where.at("first_name"));
    return chat;
}

Message::Ptr readMessage(std::string_view value, const Where& where) {
    std::string_view messageId, date, chat, from, text;
    readObject(value, where, [&](std::string_view key, std::string_view v) {
        if (key == "message_id") messageId = v;
        else if (key == "date") date = v;
        else if (key == "chat") chat = v;
        else if (key == "from") from = v;
        else if (key == "text") text = v;
    });
    auto message = std::make_shared<Message>();
    message->messageId = integer<std::int32_t>(messageId, where.at("message_id"));
    message->date = optionalInteger<std::int64_t>(date, where.at("date"));
    message->chat = readChat(chat, where.at("chat"));
    if (!from.empty()) message->from = readUser(from, where.at("from"));
    message->text = optionalString(text, where.at("text"));
    return message;
}

// A response to one of our own requests: unreadable is a failed request.
template <typename Read>
auto readResponse(std::string_view value, Read read) {
    try {
        return read(value, TOP);
    } catch (const FieldError&) {
        throw TgException(BAD_RESPONSE);
    }
}

}  // namespace

User::Ptr parseUser(std::string_view value) { return readResponse(value, readUser); }
Message::Ptr parseMessage(std::string_view value) { return readResponse(value, readMessage); }

Update::Ptr parseUpdate(std::string_view value) {
    constexpr Where update{nullptr, nullptr};
    auto result = std::make_shared<Update>();
    try {
        std::string_view id, message, channelPost;
        readObject(value, Where{&update, "the update"}, [&](std::string_view key, std::string_view v) {
            if (key == "update_id") id = v;
            else if (key == "message") message = v;
            else if (key == "channel_post") channelPost = v;
        });
        const auto updateId = integer<std::int64_t>(id, update.at("update_id"));
        // Confirming an update sends its id + 1 as the offset, and a negative
        // offset means something else to the Bot API: an id outside this
        // range could never be confirmed, so it would come back for ever.
        if (updateId < 0 || updateId == std::numeric_limits<std::int64_t>::max())
            wrong(update.at("update_id"), "is out of range");
        result->updateId = updateId;
        result->idRead = true;
        if (!message.empty()) result->message = readMessage(message, update.at("message"));
        if (!channelPost.empty()) result->channelPost = readMessage(channelPost, update.at("channel_post"));
    } catch (const FieldError& e) {
        result->message = nullptr;
        result->channelPost = nullptr;
        result->unreadable = e.what();
    }
    return result;
}

// A batch that cannot be read is a passing failure: asking again changes
// nothing on the server but the offset it confirms, so it can neither lose
// nor double an update, and a server that sends such answers for a while is
// waited out like an outage rather than ending the service in a loop of
// restarts that meet the same answer.
std::vector<Update::Ptr> parseUpdates(std::string_view value, std::size_t entriesAskedFor) {
    if (value.empty() || jsonKind(value) != JsonKind::Array) throw TgException(BAD_RESPONSE, 0, true);
    // The walk stops at the first entry too many.
    std::vector<std::string_view> entries;
    entries.reserve(std::min<std::size_t>(entriesAskedFor, 100) + 1);
    forEachElement(value, [&](std::string_view entry) {
        entries.push_back(entry);
        return entries.size() <= entriesAskedFor;
    });
    if (entries.size() > entriesAskedFor) throw TgException(BAD_RESPONSE, 0, true);
    std::vector<Update::Ptr> updates;
    updates.reserve(entries.size());
    for (const std::string_view entry : entries) updates.push_back(parseUpdate(entry));
    return updates;
}

}  // namespace TgBot
