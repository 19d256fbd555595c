// Diagnostic output on standard output: ANSI colour codes, a word-wrapping
// printer, the local time stamp, and the two block writers `log` and `error`.
// Block writers hold `stdout_mtx` for their whole block so that blocks from
// different threads never mix; the printers beneath them take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/commons.hpp"

namespace quvix::console {

// SGR codes, per colour: foreground, bright foreground, background, bright background.
inline const std::string FG_BLACK = "30";
inline const std::string FG_BRIGHT_BLACK = "90";
inline const std::string BG_BLACK = "40";
inline const std::string BG_BRIGHT_BLACK = "100";
inline const std::string FG_RED = "31";
inline const std::string FG_BRIGHT_RED = "91";
inline const std::string BG_RED = "41";
inline const std::string BG_BRIGHT_RED = "101";
inline const std::string FG_GREEN = "32";
inline const std::string FG_BRIGHT_GREEN = "92";
inline const std::string BG_GREEN = "42";
inline const std::string BG_BRIGHT_GREEN = "102";
inline const std::string FG_YELLOW = "33";
inline const std::string FG_BRIGHT_YELLOW = "93";
inline const std::string BG_YELLOW = "43";
inline const std::string BG_BRIGHT_YELLOW = "103";
inline const std::string FG_BLUE = "34";
inline const std::string FG_BRIGHT_BLUE = "94";
inline const std::string BG_BLUE = "44";
inline const std::string BG_BRIGHT_BLUE = "104";
inline const std::string FG_MAGENTA = "35";
inline const std::string FG_BRIGHT_MAGENTA = "95";
inline const std::string BG_MAGENTA = "45";
inline const std::string BG_BRIGHT_MAGENTA = "105";
inline const std::string FG_CYAN = "36";
inline const std::string FG_BRIGHT_CYAN = "96";
inline const std::string BG_CYAN = "46";
inline const std::string BG_BRIGHT_CYAN = "106";
inline const std::string FG_WHITE = "37";
inline const std::string FG_BRIGHT_WHITE = "97";
inline const std::string BG_WHITE = "47";
inline const std::string BG_BRIGHT_WHITE = "107";

// The one output lock. std::mutex is constant-initialised, so it is usable
// from any static initialiser. Not recursive: nothing under it locks it again.
inline std::mutex stdout_mtx;

namespace detail {

inline std::string style_sequence(const std::vector<std::string>& styles) {
  std::string codes;
  for (const auto& code : styles) {
    codes += ';';
    codes += code;
  }
  std::string out = "\x1b[";
  out += styles.empty() ? std::string_view("0") : std::string_view(codes).substr(1);
  out += 'm';
  return out;
}

inline void flushing_line_feed() { std::cout << '\n' << std::flush; }

}  // namespace detail

inline void style(std::vector<std::string> styles) { std::cout << detail::style_sequence(styles); }

// Writes `text` wrapped between words so that no word's visible part ends
// beyond `width` bytes after the indent; a carriage return starts a new line.
// No line feed after the last line.
inline void bounded_print(const std::string& text, std::uint8_t indent, std::uint8_t width,
                          std::vector<std::string> styles, bool skip_indent, bool multiline) {
  const std::string indent_text(indent, ' ');
  const std::string style_text = detail::style_sequence(styles);
  const std::string reset_text = detail::style_sequence({});
  std::uint64_t column = 0;

  std::string_view rest(text);
  if (!multiline && rest.size() > width) rest = rest.substr(0, width);

  if (!skip_indent) std::cout << indent_text;
  std::cout << style_text;
  while (!rest.empty()) {
    std::string_view segment;
    const auto cr = rest.find('\r');
    if (cr == std::string_view::npos) {
      segment = rest;
      rest = {};
    } else {
      segment = rest.substr(0, cr);
      rest.remove_prefix(cr + 1);
    }
    while (!segment.empty()) {
      const auto blank = segment.find(' ');
      const std::string_view word =
          blank == std::string_view::npos ? segment : segment.substr(0, blank + 1);
      segment.remove_prefix(word.size());
      if (column + commons::rtrimmed_view(word).size() > width) {
        // The text's style stays on across the wrap and colours the indent.
        detail::flushing_line_feed();
        std::cout << indent_text;
        column = 0;
      }
      std::cout << word;
      column += word.size();
    }
    if (!rest.empty()) {
      std::cout << reset_text;
      detail::flushing_line_feed();
      std::cout << indent_text << style_text;
      column = 0;
    }
  }
  std::cout << reset_text;
}

inline void print(const std::string& text, std::vector<std::string> styles, std::uint8_t indent,
                  bool skip_indent) {
  bounded_print(text, indent, 96, std::move(styles), skip_indent, true);
}

inline void println(const std::string& text, std::uint8_t indent) {
  bounded_print(text, indent, 96, {}, false, true);
  detail::flushing_line_feed();
}

inline void println(const std::string& text, std::vector<std::string> styles, std::uint8_t indent) {
  bounded_print(text, indent, 96, std::move(styles), false, true);
  detail::flushing_line_feed();
}

// "DD.MM.YY HH:MM:SS.mmm" in local time; milliseconds truncated, never rounded up.
inline std::string timestamp(const std::chrono::system_clock::time_point& time) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(time);
  const auto ms = (floor<milliseconds>(time) - floor<milliseconds>(whole)).count();
  const std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
  std::tm fields{};
  localtime_r(&seconds_since_epoch, &fields);  // calendar conversions run on several threads
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%d.%m.%y %T", &fields);
  std::string out(buffer, n);
  out += '.';
  commons::append_milliseconds(out, ms);
  return out;
}

inline std::string timestamp() { return timestamp(std::chrono::system_clock::now()); }

// One time-stamped line.
inline void log(const std::string& message) {
  std::scoped_lock lock(stdout_mtx);
  print(timestamp(), {}, 0, false);
  println(message, {FG_BRIGHT_WHITE}, 1);
}

// A block: empty line, red banner with the title and the time stamp, the
// message indented by two, empty line.
inline void error(const std::string& message, const std::string& title) {
  std::scoped_lock lock(stdout_mtx);
  detail::flushing_line_feed();
  print(" " + title + " ", {BG_RED, FG_BRIGHT_WHITE}, 1, false);
  std::cout << ' ' << timestamp() << ':';
  detail::flushing_line_feed();
  println(message, 2);
  detail::flushing_line_feed();
}

}  // namespace quvix::console
