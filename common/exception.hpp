// The system's own exception type, carrying a hand-built trace of qualified
// function names (innermost first), and the report that prints one.
#pragma once

#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.hpp"

namespace quvix {

class exception : public std::runtime_error {
 public:
  // Catch sites that pass the exception on or report it append their own name.
  std::vector<std::string> stacktrace;
  std::string original_message;

  exception(const std::string& message, const std::string& where) : std::runtime_error(message) {
    if (!where.empty()) stacktrace.push_back(where);
  }
};

namespace console {

inline void exception(const quvix::exception& ex, const std::string& context) {
  std::scoped_lock lock(stdout_mtx);
  detail::flushing_line_feed();
  print(" UNHANDLED EXCEPTION ", {BG_RED, FG_BRIGHT_WHITE}, 1, false);
  if (!context.empty()) std::cout << " in " << context;
  std::cout << " on " << timestamp() << ':';
  detail::flushing_line_feed();
  println(ex.what(), {FG_BRIGHT_WHITE}, 2);
  if (!ex.original_message.empty()) {
    detail::flushing_line_feed();
    println("ORIGINAL MESSAGE:", 1);
    println(ex.original_message, 2);
  }
  detail::flushing_line_feed();
  println("STACKTRACE:", 1);
  for (const auto& entry : ex.stacktrace) println(entry, 2);
  detail::flushing_line_feed();
}

}  // namespace console
}  // namespace quvix
