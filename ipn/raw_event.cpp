// Parser and writer of the "@" wire form.
#include "ipn/raw_event.hpp"

#include <stdexcept>

#include "common/exception.hpp"

namespace quvix::ipn {

namespace {

constexpr char TOPIC_END = '\x1C';
const std::string WHERE = "quvix::ipn::RawEvent::constructor";

}  // namespace

RawEvent::RawEvent(const std::string& text) {
  try {
    if (text.empty() || text[0] != '@')
      throw quvix::exception("Invalid message prefix\r" + text, WHERE);
    const auto end = text.find(TOPIC_END);
    if (end == std::string::npos) throw quvix::exception("Empty message topic\r" + text, WHERE);
    // std::stoi accepts what the peers have always sent (leading blanks, a
    // sign, trailing junk); the topic is the number taken modulo 65536.
    topic = static_cast<std::uint16_t>(std::stoi(text.substr(1, end - 1)));
    payload.assign(text, end + 1);
  } catch (const std::runtime_error& e) {
    // Only our own two failures are runtime errors here; the conversion
    // errors are logic errors and go out unchanged.
    throw quvix::exception(std::string("Corrupted message\r") + text + "\r" + e.what(), WHERE);
  }
}

std::string RawEvent::dump() const {
  std::string out;
  out.reserve(8 + payload.size());
  out += '@';
  out += std::to_string(topic);
  out += TOPIC_END;
  out += payload;
  return out;
}

}  // namespace quvix::ipn
