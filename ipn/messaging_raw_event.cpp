// Parser of the "#" system messages.
#include "ipn/messaging_raw_event.hpp"

#include "common/exception.hpp"

namespace quvix::messaging {

namespace {

constexpr char FIELD_END = '\x1C';
const std::string WHERE = "quvix::messaging::raw_event::constructor";

[[noreturn]] void throw_format(const std::string& message) {
  throw quvix::exception("Invalid message format\r" + message, WHERE);
}

}  // namespace

raw_event::raw_event(const std::string& message, std::string origin) {
  if (message.empty() || message[0] != '#')
    throw quvix::exception("Invalid message prefix\r" + message, WHERE);
  const auto p1 = message.find(FIELD_END);
  if (p1 == std::string::npos) throw_format(message);
  // For "#41<0x1C>a<0x1C>b<0x1C>xyz", p1 is 3, so substr(1, 2) is "41" and type is 41.
  type = static_cast<mt>(std::stoi(message.substr(1, p1 - 1)));
  const auto p2 = message.find(FIELD_END, p1 + 1);
  if (p2 == std::string::npos) throw_format(message);
  // Continuing, p2 is 5, so head1 is "a"; adjacent separators give an empty head rather than an
  // error.
  head1.assign(message, p1 + 1, p2 - p1 - 1);
  const auto p3 = message.find(FIELD_END, p2 + 1);
  if (p3 == std::string::npos) throw_format(message);
  head2.assign(message, p2 + 1, p3 - p2 - 1);
  // p3 is 7, so payload is "xyz", taken from after the third separator to the end.
  payload.assign(message, p3 + 1);
  origin_instance = std::move(origin);
}

}  // namespace quvix::messaging
