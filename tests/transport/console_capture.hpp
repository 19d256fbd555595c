// Collects what the console writers print, from any thread, and lets a test
// wait for a text to appear. Install it before any thread writes and remove
// it (destroy it) after they have ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>

namespace qx_test {

class ConsoleCapture {
 public:
  ConsoleCapture() : previous(std::cout.rdbuf(&buffer)) {}
  ~ConsoleCapture() { std::cout.rdbuf(previous); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() const {
    std::scoped_lock lock(buffer.mtx);
    return buffer.text;
  }

  // Waits until `needle` has been written, at or after `from`; gives its position.
  std::optional<std::size_t> wait_for(const std::string& needle, std::size_t from = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(buffer.mtx);
    std::size_t at = std::string::npos;
    buffer.cv.wait_for(lock, timeout, [&] { return (at = buffer.text.find(needle, from)) != std::string::npos; });
    if (at == std::string::npos) return std::nullopt;
    return at;
  }

 private:
  struct Buffer : std::streambuf {
    mutable std::mutex mtx;
    mutable std::condition_variable cv;
    std::string text;

    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      {
        std::scoped_lock lock(mtx);
        text.append(s, static_cast<std::size_t>(n));
      }
      cv.notify_all();
      return n;
    }
  };

  Buffer buffer;
  std::streambuf* previous;
};

}  // namespace qx_test
