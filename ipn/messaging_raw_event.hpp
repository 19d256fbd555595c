// One system message of an IPN server ("#" type 0x1C head1 0x1C head2 0x1C
// payload), with the identity of the server it came from.
#pragma once

#include <cstdint>
#include <string>

#include "ipn/message_type.hpp"

namespace quvix::messaging {

class raw_event {
 public:
  mt type{};
  std::string head1;
  std::string head2;
  std::string origin_instance;
  std::string origin_host;          // set by the receiving client
  std::string payload;              // the rest of the message; may hold 0x1C
  std::int32_t origin_port = 0;     // set by the receiving client
  std::int32_t origin_unit_id = 0;  // set by the receiving client

  // Throws quvix::exception for a missing "#" ("Invalid message prefix") or a
  // missing separator ("Invalid message format"), std::invalid_argument or
  // std::out_of_range for a type that is not a 32-bit number. The type is
  // read before the later separators are looked for.
  raw_event(const std::string& message, std::string origin);
};

}  // namespace quvix::messaging
