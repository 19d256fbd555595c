// Types of the system messages that travel on the in-process event bus, and
// the named groups of them.
#pragma once

#include <cstdint>
#include <set>

namespace quvix::messaging {

// Compared and ordered as signed integers; any value of the wire is a type.
enum class mt : std::int32_t {
  all = 0xFFFF,  // in a pipe's types or handlers: every type
};

namespace mtg {

inline const std::set<mt> user_connected{mt{41}, mt{42}};

}  // namespace mtg

}  // namespace quvix::messaging
