// Redirects std::cout into a buffer for the life of the object, and masks
// the local time stamps that the block writers put into their output.
#pragma once

#include <iostream>
#include <regex>
#include <sstream>
#include <string>

namespace qx_test {

class StdoutCapture {
 public:
  StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(previous_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Every "DD.MM.YY HH:MM:SS.mmm" becomes "<TS>".
inline std::string mask_timestamps(const std::string& text) {
  static const std::regex stamp(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d\d\d)");
  return std::regex_replace(text, stamp, "<TS>");
}

inline const std::string ESC = "\x1b";
inline const std::string RESET = "\x1b[0m";
inline const std::string WHITE = "\x1b[97m";
inline const std::string BANNER = "\x1b[41;97m";

}  // namespace qx_test
