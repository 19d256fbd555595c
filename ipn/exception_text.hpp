// The text of the exception being handled, for the reports of the IPN
// client's threads, which let nothing escape.
#pragma once

#include <exception>
#include <string>

namespace quvix::ipn {

// Only inside a catch block.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quvix::ipn
