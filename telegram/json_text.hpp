// JSON text without a document tree, for the request path: writing a
// string into a request body, and reading the few fields a client needs
// straight out of an answer's text.
//
//   std::string body = "{\"text\":";
//   appendJsonString(body, text);  // broken UTF-8 goes out as U+FFFD
//
//   if (!wellFormed(answer)) ...;  // first, once: the readers below trust it
//   forEachMember(answer, [](std::string_view key, std::string_view value) {
//       if (key == "ok") ok = value == "true";
//   });
//   forEachElement(list, [](std::string_view element) { ... });
//
// wellFormed() holds an answer to what nlohmann::json::parse accepts: one
// value with only whitespace around it, strings of valid UTF-8 without
// control characters, escapes and surrogate pairs whole. One difference: a
// NUL byte is not an end of input here. nlohmann::json's reader stops at one
// and ignores what follows a complete value; here it is a byte like any
// other, so a NUL after the value (where only whitespace may stand) makes
// the text not well-formed, as one inside a string does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace TgBot {

void appendJsonString(std::string& out, std::string_view text);

bool wellFormed(std::string_view text);

// Of a well-formed value, with no whitespace around it.
enum class JsonKind { Object, Array, String, Number, Literal };
JsonKind jsonKind(std::string_view value);

// The value of a well-formed text with the whitespace around it removed.
std::string_view trimmed(std::string_view text);

// Calls `member(key, value)` for each member of a well-formed object, in
// order; the key decoded, the value's text trimmed.
template <typename Member>
void forEachMember(std::string_view object, Member&& member);

// Calls `element(value)` for each element of a well-formed array, in
// order; the value's text trimmed. An `element` that returns bool stops the
// walk by returning false.
template <typename Element>
void forEachElement(std::string_view array, Element&& element);

// The JSON type of a well-formed value as a phrase for error texts, the
// one nlohmann::json's reading of it gives (common/json_file.hpp): "a
// number" for a whole number within 64 bits, "a floating-point number" for
// any other.
const char* jsonTypePhrase(std::string_view value);

// A well-formed string value, decoded.
std::string decodedString(std::string_view value);

// A well-formed number that is a whole number within 64 bits: negative as
// int64, else as uint64. None for a fraction, an exponent or more bits.
struct JsonInteger {
    bool negative;
    std::int64_t negativeValue;
    std::uint64_t value;
};
std::optional<JsonInteger> jsonInteger(std::string_view value);

// --- implementation of forEachMember and forEachElement

namespace json_detail {
std::size_t skipWhitespace(std::string_view text, std::size_t at);
// The end of the well-formed value that begins at `at`.
std::size_t valueEnd(std::string_view text, std::size_t at);
}  // namespace json_detail

template <typename Member>
void forEachMember(std::string_view object, Member&& member) {
    using namespace json_detail;
    std::size_t at = skipWhitespace(object, 1);
    std::string key;
    while (at < object.size() && object[at] == '"') {
        const std::size_t keyEnd = valueEnd(object, at);
        const std::string_view keyText = object.substr(at, keyEnd - at);
        std::string_view name = keyText.substr(1, keyText.size() - 2);
        if (name.find('\\') != std::string_view::npos) {
            key = decodedString(keyText);
            name = key;
        }
        const std::size_t valueStart = skipWhitespace(object, skipWhitespace(object, keyEnd) + 1);
        const std::size_t end = valueEnd(object, valueStart);
        member(name, object.substr(valueStart, end - valueStart));
        at = skipWhitespace(object, end);
        if (at < object.size() && object[at] == ',') at = skipWhitespace(object, at + 1);
    }
}

template <typename Element>
void forEachElement(std::string_view array, Element&& element) {
    using namespace json_detail;
    std::size_t at = skipWhitespace(array, 1);
    while (at < array.size() && array[at] != ']') {
        const std::size_t end = valueEnd(array, at);
        if constexpr (std::is_same_v<decltype(element(array.substr(at, end - at))), bool>) {
            if (!element(array.substr(at, end - at))) return;
        } else {
            element(array.substr(at, end - at));
        }
        at = skipWhitespace(array, end);
        if (at < array.size() && array[at] == ',') at = skipWhitespace(array, at + 1);
    }
}

}  // namespace TgBot
