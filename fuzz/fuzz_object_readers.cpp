// The object readers: a message comes to the same verdict read out of a
// getUpdates entry and read as a send's answer (the same fields, or refused
// both ways); an unreadable update still gives its id; nothing but the
// client's own exception ever leaves a reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "telegram/json_text.hpp"
#include "telegram/parsing.hpp"
#include "telegram/tg_exception.hpp"

namespace {

std::string fields(const TgBot::Message& m) {
  std::string out = std::to_string(m.messageId) + " " + std::to_string(m.date) + " " + std::to_string(m.chat->id) +
                    " " + m.chat->type + " " + m.chat->title + " " + m.chat->username + " " + m.chat->firstName;
  if (m.from)
    out += " " + std::to_string(m.from->id) + " " + (m.from->isBot ? "bot " : "") + m.from->firstName + " " +
           m.from->lastName + " " + m.from->username;
  return out + " " + m.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The client reads only what is well-formed, trimmed (https_client).
  if (!TgBot::wellFormed(text)) return 0;
  const std::string_view message = TgBot::trimmed(text);

  const std::string entries = "[{\"update_id\":5,\"message\":" + std::string(message) + "}]";
  const auto updates = TgBot::parseUpdates(entries, 100);
  if (updates.size() != 1 || !updates[0]->idRead || updates[0]->updateId != 5) __builtin_trap();
  const auto& update = *updates[0];
  const bool readable = update.unreadable.empty();
  if (readable != (update.message != nullptr) || update.channelPost) __builtin_trap();

  try {
    const auto sent = TgBot::parseMessage(message);
    if (!readable || !sent || fields(*sent) != fields(*update.message)) __builtin_trap();
  } catch (const TgBot::TgException& e) {
    if (readable || std::string_view(e.what()) != TgBot::BAD_RESPONSE) __builtin_trap();
  }

  // The same text as a whole update, a user, and a getUpdates result.
  const auto whole = TgBot::parseUpdate(message);
  if (!whole->unreadable.empty() && (whole->message || whole->channelPost)) __builtin_trap();
  try {
    TgBot::parseUser(message);
  } catch (const TgBot::TgException&) {
  }
  try {
    TgBot::parseUpdates(message, 100);
  } catch (const TgBot::TgException&) {
  }
  return 0;
}
