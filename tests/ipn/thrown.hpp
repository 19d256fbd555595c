// What an operation threw, as a comparable value, so that tables of cases can
// name the exact exception type, message and trace they expect.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exception.hpp"

namespace qx_test {

struct Thrown {
  std::string kind;  // "none", "quvix::exception", "invalid_argument", "out_of_range", "other"
  std::string what;
  std::vector<std::string> trace;

  bool operator==(const Thrown&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Thrown& t) {
  os << t.kind << " [";
  for (char c : t.what) {
    if (c == '\r')
      os << "{CR}";
    else if (c == '\x1C')
      os << "{FS}";
    else if (c == '\x1F')
      os << "{US}";
    else
      os << c;
  }
  os << "]";
  for (const auto& entry : t.trace) os << " <" << entry << ">";
  return os;
}

// The type of a logic error is what counts; its text is the library's own.
template <typename F>
Thrown thrown_by(F&& f) {
  try {
    f();
  } catch (quvix::exception& e) {
    return {"quvix::exception", e.what(), e.stacktrace};
  } catch (std::invalid_argument&) {
    return {"invalid_argument", "", {}};
  } catch (std::out_of_range&) {
    return {"out_of_range", "", {}};
  } catch (std::exception& e) {
    return {"other", e.what(), {}};
  }
  return {"none", "", {}};
}

inline Thrown none() { return {"none", "", {}}; }
inline Thrown invalid_argument() { return {"invalid_argument", "", {}}; }
inline Thrown out_of_range() { return {"out_of_range", "", {}}; }
inline Thrown quvix_exception(std::string what, std::string where) {
  return {"quvix::exception", std::move(what), {std::move(where)}};
}

}  // namespace qx_test
