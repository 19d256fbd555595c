// The Bot API JSON reader against nlohmann::json: the same accept/refuse
// verdict for any text, and, for an accepted one, the same value read
// through the text walks the object readers use (members with their keys
// decoded, elements, strings decoded, numbers as whole numbers within 64 bits
// or else as doubles).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "telegram/json_text.hpp"

namespace {

nlohmann::json walked(std::string_view value) {
  switch (TgBot::jsonKind(value)) {
    case TgBot::JsonKind::Object: {
      auto object = nlohmann::json::object();
      TgBot::forEachMember(value, [&](std::string_view key, std::string_view member) {
        object[std::string(key)] = walked(member);
      });
      return object;
    }
    case TgBot::JsonKind::Array: {
      auto array = nlohmann::json::array();
      TgBot::forEachElement(value, [&](std::string_view element) { array.push_back(walked(element)); });
      return array;
    }
    case TgBot::JsonKind::String: return TgBot::decodedString(value);
    case TgBot::JsonKind::Literal: return value == "null" ? nlohmann::json() : nlohmann::json(value == "true");
    case TgBot::JsonKind::Number:
      if (const auto integer = TgBot::jsonInteger(value))
        return integer->negative ? nlohmann::json(integer->negativeValue) : nlohmann::json(integer->value);
      return std::strtod(std::string(value).c_str(), nullptr);
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool ours = TgBot::wellFormed(text);
  // nlohmann::json ends its input at a NUL byte; here a NUL is a byte that
  // may stand nowhere in JSON text.
  const bool theirs = nlohmann::json::accept(text) && text.find('\0') == std::string::npos;
  if (ours != theirs) __builtin_trap();
  if (!ours) return 0;
  const auto value = TgBot::trimmed(text);
  if (walked(value) != nlohmann::json::parse(text)) __builtin_trap();
  return 0;
}
