// Reading the service's own JSON files (the configuration and the two
// lists), in time and memory linear in a file's size whatever its shape:
// nlohmann's event (SAX) parser hands each value to a reader, which keeps
// what it needs (a whole tree for the configuration, only the chat
// identifiers or the core records for the lists). Two guards the JSON
// library does not give:
//  - nesting is bounded, while parsing. The parser itself copes with any
//    depth, but writing a value back (every rewrite) recurses once per
//    level, and a file nested a few ten thousand levels deep overflows the
//    stack; the tree of a file millions of levels deep would also take
//    many times the file's size before it could be refused;
//  - an error text never quotes the file at length. The parser's message
//    ends with "last read: '...'", the text it read so far: in the
//    configuration that is the bot token or the password up to the fault,
//    and in any file it can be megabytes long.
// The library's own tree-building parsers are not used: the one that takes
// a callback (the only way to see the depth while parsing) scans the whole
// parent container each time an object ends, a cost that grows with the
// square of a container's size.
#pragma once

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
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
inline const char* json_type_phrase(nlohmann::json::value_t type) {
  switch (type) {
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

inline const char* json_type_phrase(const nlohmann::json& value) { return json_type_phrase(value.type()); }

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

// One value that holds no other, as a reader gets it. `text` points at the
// parser's own buffer: a reader may move the string out.
struct json_scalar {
  nlohmann::json::value_t type = nlohmann::json::value_t::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;  // what the parser gives for every whole number from 0 up
  double floating = 0;
  std::string* text = nullptr;
};

// A reader is a class with these four members, called in file order:
//   void value(json_scalar&);                 a value that holds no other
//   void open(nlohmann::json::value_t type);  an array or an object begins
//   void key(std::string& name);              the next member's name
//   void close();                             the innermost open one ends
// It refuses what it cannot keep by throwing: parsing stops there.

namespace detail {

// Hands nlohmann's parser events to a reader, refusing a container opened
// MAX_JSON_NESTING deep and every parse error. The parser checks every
// member function's signature, so they are spelled as it wants them.
template <class Reader>
class bounded_events {
 public:
  bounded_events(Reader& reader, parser_text quoting) : reader(reader), quoting(quoting) {}

  bool null() { return scalar(nlohmann::json::value_t::null); }
  bool boolean(bool value) {
    current.boolean = value;
    return scalar(nlohmann::json::value_t::boolean);
  }
  bool number_integer(std::int64_t value) {
    current.integer = value;
    return scalar(nlohmann::json::value_t::number_integer);
  }
  bool number_unsigned(std::uint64_t value) {
    current.unsigned_integer = value;
    return scalar(nlohmann::json::value_t::number_unsigned);
  }
  bool number_float(double value, const std::string&) {
    current.floating = value;
    return scalar(nlohmann::json::value_t::number_float);
  }
  bool string(std::string& value) {
    current.text = &value;
    return scalar(nlohmann::json::value_t::string);
  }
  // JSON text holds no binary values; only the library's binary formats do.
  bool binary(nlohmann::json::binary_t&) { return scalar(nlohmann::json::value_t::binary); }
  bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
  bool key(std::string& name) {
    reader.key(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
  bool end_array() { return close(); }
  // Parse errors, and numbers out of range, both count as a malformed file.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    throw json_file_error(quoting == parser_text::withheld ? parse_error_without_input(e) : bounded_text(e.what()));
  }

 private:
  bool scalar(nlohmann::json::value_t type) {
    current.type = type;
    reader.value(current);
    return true;
  }
  bool open(nlohmann::json::value_t type) {
    if (depth >= MAX_JSON_NESTING)
      throw json_file_error("arrays and objects nested deeper than " + std::to_string(MAX_JSON_NESTING) + " levels");
    ++depth;
    reader.open(type);
    return true;
  }
  bool close() {
    --depth;
    reader.close();
    return true;
  }

  Reader& reader;
  const parser_text quoting;
  std::size_t depth = 0;  // containers open around the next value
  json_scalar current;
};

}  // namespace detail

// Parses `input` (a stream, or a text) as one JSON value (no comments,
// nothing but whitespace after it), handing it to `reader`. Throws
// json_file_error, or whatever the reader throws; a failure of the stream
// itself leaves as what the stream throws. The depth is checked as each
// container opens, before the reader sees it.
template <class Input, class Reader>
void read_json(Input&& input, Reader& reader, parser_text quoting) {
  detail::bounded_events<Reader> events(reader, quoting);
  nlohmann::json::sax_parse(std::forward<Input>(input), &events);
}

// Empties a value from its innermost parts out. A container's destructor
// first gathers all it holds into a new vector, an allocation that may fail
// when memory has just run out, and a destructor that throws ends the
// process. Here every part is destroyed empty, which allocates nothing; the
// recursion is as deep as the tree, which the depth limit bounds.
inline void dismantle(nlohmann::json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    while (!items.empty()) {
      dismantle(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    while (!members.empty()) {
      dismantle(members.begin()->second);
      members.erase(members.begin());
    }
  }
}

// The reader of a whole tree, as nlohmann::json::parse builds it (a repeated
// member name keeps its last value). A tree left half-built by a failure is
// dismantled.
class json_tree_reader {
 public:
  json_tree_reader() = default;
  json_tree_reader(const json_tree_reader&) = delete;
  json_tree_reader& operator=(const json_tree_reader&) = delete;
  ~json_tree_reader() { dismantle(root); }

  void value(json_scalar& scalar) {
    switch (scalar.type) {
      case nlohmann::json::value_t::boolean: place(scalar.boolean); break;
      case nlohmann::json::value_t::number_integer: place(scalar.integer); break;
      case nlohmann::json::value_t::number_unsigned: place(scalar.unsigned_integer); break;
      case nlohmann::json::value_t::number_float: place(scalar.floating); break;
      case nlohmann::json::value_t::string: place(std::move(*scalar.text)); break;
      default: place(nullptr); break;
    }
  }
  void open(nlohmann::json::value_t type) { open_containers.push_back(&place(type)); }
  void key(std::string& name) {
    auto& members = open_containers.back()->get_ref<nlohmann::json::object_t&>();
    const auto [member, added] = members.try_emplace(std::move(name));
    if (!added) dismantle(member->second);  // replaced below, so destroyed empty
    next_member = &member->second;
  }
  void close() { open_containers.pop_back(); }

  nlohmann::json take() { return std::move(root); }

 private:
  // Puts the new value where the file has it and returns it there. An open
  // container gets values only while no container inside it is open, so the
  // addresses kept in `open_containers` stay valid.
  template <class Value>
  nlohmann::json& place(Value&& value) {
    if (open_containers.empty()) return root = nlohmann::json(std::forward<Value>(value));
    nlohmann::json& parent = *open_containers.back();
    if (parent.is_array())
      return parent.get_ref<nlohmann::json::array_t&>().emplace_back(std::forward<Value>(value));
    return *next_member = nlohmann::json(std::forward<Value>(value));
  }

  nlohmann::json root;
  std::vector<nlohmann::json*> open_containers;
  nlohmann::json* next_member = nullptr;
};

// Parses the whole stream (or text) as one JSON value into a tree, with the
// depth and error texts of read_json.
template <class Input>
nlohmann::json parse_json_file(Input&& input, parser_text quoting) {
  json_tree_reader reader;
  read_json(std::forward<Input>(input), reader, quoting);
  return reader.take();
}

namespace detail {

// Opens a file to be read as JSON. A file that is no regular file (a FIFO,
// a folder, a device) is refused at once: opening a FIFO for reading waits
// for a writer, and start-up would hang for ever without a word.
inline int open_json_file(const std::filesystem::path& path) {
  const std::string cannot_read = "Can't read file \"" + path.string() + "\"";
  // Non-blocking only for the open: it has no effect on a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw file_read_error(cannot_read + ": " + std::generic_category().message(error));
  }
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  const int error = errno;
  if (!stated || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw file_read_error(cannot_read + ": " +
                          (stated ? std::string("not a regular file") : std::generic_category().message(error)));
  }
  return fd;
}

}  // namespace detail

// Opens the file and reads it as read_json does, through a small buffer:
// the text is never held whole. Throws file_read_error "Can't read file
// ..." with the reason when the file cannot be opened or is refused,
// json_file_error when it does not parse, and what the reader throws.
template <class Reader>
void read_json_file(const std::filesystem::path& path, Reader& reader, parser_text quoting) {
  __gnu_cxx::stdio_filebuf<char> buffer(detail::open_json_file(path), std::ios::in);
  std::istream in(&buffer);
  read_json(in, reader, quoting);
}

inline nlohmann::json read_json_file(const std::filesystem::path& path, parser_text quoting) {
  json_tree_reader reader;
  read_json_file(path, reader, quoting);
  return reader.take();
}

}  // namespace quvix::commons
