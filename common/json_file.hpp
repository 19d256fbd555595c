// Parsing the service's own JSON files (the configuration and the two
// lists) with two guards the JSON library does not give:
//  - nesting is bounded. The parser itself copes with any depth, but
//    writing a value back (every rewrite) recurses once per level, and a
//    file nested a few ten thousand levels deep overflows the stack;
//  - an error text never quotes the file at length. The parser's message
//    ends with "last read: '...'", the text it read so far: in the
//    configuration that is the bot token or the password up to the fault,
//    and in any file it can be megabytes long.
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quvix::commons {

// Far above what the files need (the core list nests two levels).
inline constexpr std::size_t MAX_JSON_NESTING = 32;
// Longest error text quoted from the parser of a file without secrets.
inline constexpr std::size_t MAX_PARSE_ERROR_TEXT = 240;

// A file that is no JSON value, holds a number beyond the library's range,
// or nests arrays and objects deeper than MAX_JSON_NESTING.
class json_file_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How much of what the parser read may appear in an error text.
enum class parser_text {
  withheld,  // the file holds secrets: the error kind and position only
  bounded,   // the parser's own text, cut to MAX_PARSE_ERROR_TEXT bytes
};

// The JSON type of a value as a phrase for error texts ("an array", "a
// string"): a bad value is named by its type, never written out.
inline const char* json_type_phrase(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_float: return "a floating-point number";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// True when arrays and objects nest more than `limit` levels deep; a scalar
// is 0 levels deep, [] and [1] one. Walks without recursion.
inline bool nested_deeper_than(const nlohmann::json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  // Only containers go on the stack: scalars add no depth.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const auto& child : *container)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// "[json.exception.parse_error.101] parse error at line 1, column 47:
// syntax error while parsing value - invalid string: missing closing quote",
// without the "; last read: '...'" that follows. Every word before that
// marker is the library's own; a message of another kind loses everything
// from its first quoted part on ("number overflow parsing '1e999'").
inline std::string parse_error_without_input(const nlohmann::json::exception& e) {
  const std::string_view text = e.what();
  const std::string_view marker = dynamic_cast<const nlohmann::json::parse_error*>(&e) ? "; last read: '" : " '";
  return std::string(text.substr(0, text.find(marker)));
}

inline std::string bounded_text(std::string text, std::size_t limit = MAX_PARSE_ERROR_TEXT) {
  if (text.size() > limit) {
    text.resize(limit);
    text += "...";
  }
  return text;
}

// Parses the whole stream as one JSON value (no comments, nothing but
// whitespace after it). Throws json_file_error; a failure of the stream
// itself leaves as what the stream throws.
inline nlohmann::json parse_json_file(std::istream& in, parser_text quoting) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(in, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    // Parse errors, and numbers out of range, both count as a malformed file.
    throw json_file_error(quoting == parser_text::withheld ? parse_error_without_input(e) : bounded_text(e.what()));
  }
  if (nested_deeper_than(value, MAX_JSON_NESTING))
    throw json_file_error("arrays and objects nested deeper than " + std::to_string(MAX_JSON_NESTING) + " levels");
  return value;
}

}  // namespace quvix::commons
