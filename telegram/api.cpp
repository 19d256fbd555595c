// The Bot API methods; see api.hpp.
#include "telegram/api.hpp"

#include <charconv>
#include <string_view>

#include "telegram/https_client.hpp"
#include "telegram/json_text.hpp"
#include "telegram/parsing.hpp"

namespace TgBot {
namespace {

// Formats the value with std::to_chars into a stack buffer and appends up to the end pointer it
// returns; 24 chars fit any int64 (at most 20 with the sign), so the conversion always succeeds.
// For example, -42 appends "-42".
void appendNumber(std::string& out, std::int64_t value) {
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof number, value).ptr);
}

// {"chat_id":<chatId>,"<field>":"<text>"}
std::string chatAndText(std::int64_t chatId, const char* field, std::string_view text) {
    std::string body;
    // Only a capacity hint: room for the fixed parts and the number, plus an eighth of the text
    // for escapes; a longer escaped text just grows the string.
    body.reserve(32 + text.size() + text.size() / 8);
    body += "{\"chat_id\":";
    appendNumber(body, chatId);
    body += ",\"";
    // The field name is appended unescaped, so callers must pass a literal that needs no JSON
    // escaping.
    body += field;
    body += "\":";
    appendJsonString(body, text);
    body += '}';
    return body;
}

}  // namespace

User::Ptr Api::getMe() const { return parseUser(client_.callWithBody("getMe", "{}")); }

bool Api::deleteWebhook(bool dropPendingUpdates) const {
    // The result text is compared with "true"; any other answer yields false.
    return client_.callWithBody("deleteWebhook", dropPendingUpdates ? R"({"drop_pending_updates":true})"
                                                                    : R"({"drop_pending_updates":false})") == "true";
}

std::vector<Update::Ptr> Api::getUpdates(std::int64_t offset, std::int32_t limit, std::int32_t timeout) const {
    std::string body = "{\"offset\":";
    appendNumber(body, offset);
    body += ",\"limit\":";
    appendNumber(body, limit);
    body += ",\"timeout\":";
    appendNumber(body, timeout);
    body += '}';
    // The Bot API accepts a limit of 1 to 100; whatever it makes of any
    // other, no answer of it holds more than 100 updates.
    const std::size_t entriesAskedFor = limit >= 1 && limit <= 100 ? static_cast<std::size_t>(limit) : 100;
    return parseUpdates(client_.callWithBody("getUpdates", body), entriesAskedFor);
}

Message::Ptr Api::sendMessage(std::int64_t chatId, const std::string& text, Retries retries) const {
    return parseMessage(client_.callWithBody("sendMessage", chatAndText(chatId, "text", text), retries));
}

Message::Ptr Api::sendSticker(std::int64_t chatId, const std::string& sticker, Retries retries) const {
    return parseMessage(client_.callWithBody("sendSticker", chatAndText(chatId, "sticker", sticker), retries));
}

}  // namespace TgBot
