// Parsing the service's own JSON files (the configuration and the two
// lists) with two guards the JSON library does not give:
//  - nesting is bounded, while parsing. The parser itself copes with any
//    depth, but writing a value back (every rewrite) recurses once per
//    level, and a file nested a few ten thousand levels deep overflows the
//    stack; the tree of a file millions of levels deep would also take
//    many times the file's size before it could be refused;
//  - an error text never quotes the file at length. The parser's message
//    ends with "last read: '...'", the text it read so far: in the
//    configuration that is the bot token or the password up to the fault,
//    and in any file it can be megabytes long.
#pragma once

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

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

// A file that cannot be opened, or that is no regular file.
class file_read_error : public std::runtime_error {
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
//
// The depth is checked while the parser descends, before anything deeper
// is built: a tree of a few million levels costs far more than its text
// (an 18 MB file took half a gigabyte), so a file must be refused while
// the tree is still small.
inline nlohmann::json parse_json_file(std::istream& in, parser_text quoting) {
  // `depth` is the number of containers already open around the new one.
  const nlohmann::json::parser_callback_t bounded_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= MAX_JSON_NESTING)
      throw json_file_error("arrays and objects nested deeper than " + std::to_string(MAX_JSON_NESTING) + " levels");
    return true;
  };
  try {
    return nlohmann::json::parse(in, bounded_depth, true, false);
  } catch (const nlohmann::json::exception& e) {
    // Parse errors, and numbers out of range, both count as a malformed file.
    throw json_file_error(quoting == parser_text::withheld ? parse_error_without_input(e) : bounded_text(e.what()));
  }
}

// Opens the file and parses it as parse_json_file does. A file that is no
// regular file (a FIFO, a folder, a device) is refused at once: opening a
// FIFO for reading waits for a writer, and start-up would hang for ever
// without a word. Throws file_read_error "Can't read file ..." when the file
// cannot be opened or is refused, json_file_error when it does not parse.
inline nlohmann::json read_json_file(const std::filesystem::path& path, parser_text quoting) {
  const std::string cannot_read = "Can't read file \"" + path.string() + "\"";
  // Non-blocking only for the open: it has no effect on a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw file_read_error(cannot_read);
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  const int error = errno;
  if (!stated || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw file_read_error(cannot_read + ": " +
                             (stated ? std::string("not a regular file") : std::generic_category().message(error)));
  }
  // Read through a small buffer: the text is never held whole.
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in);
  std::istream in(&buffer);
  return parse_json_file(in, quoting);
}

}  // namespace quvix::commons
