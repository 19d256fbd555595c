// One IPN message on the wire: "@", the topic in decimal, byte 0x1C, then the
// payload to the end of the text. RawEvent is what the client queues and hands
// to subscriptions; the typed events of event.hpp are built from it and write
// themselves into it.
#pragma once

#include <cstdint>
#include <string>

namespace quvix::ipn {

class RawEvent {
 public:
  std::uint16_t topic = 0;
  std::string payload;

  RawEvent() = default;

  // Parses a received text. A text that does not begin with "@" or has no
  // byte 0x1C throws quvix::exception ("Corrupted message" ...); a topic text
  // without digits, or outside 32 bits signed, throws std::invalid_argument or
  // std::out_of_range. The topic keeps the low 16 bits of the number.
  explicit RawEvent(const std::string& text);

  // The wire form; parsing it gives back this topic and payload.
  std::string dump() const;
};

}  // namespace quvix::ipn
