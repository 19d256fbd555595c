// Received "#" texts: the system-message parser either splits the text into
// its parts or throws one of its documented errors.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/exception.hpp"
#include "ipn/messaging_raw_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    // Only the constructor has run, so the instance is the one passed and the host and port stay
    // unset.
    const quvix::messaging::raw_event event(text, "origin");
    // From its first 0x1C on, the text must be exactly the two heads and the payload, each after a
    // 0x1C, so no part loses or gains a byte.
    const std::string tail = "\x1C" + event.head1 + "\x1C" + event.head2 + "\x1C" + event.payload;
    if (event.head1.find('\x1C') != std::string::npos || event.head2.find('\x1C') != std::string::npos)
      __builtin_trap();
    if (text.size() < tail.size() || text.compare(text.find('\x1C'), std::string::npos, tail) != 0)
      __builtin_trap();
    if (event.origin_instance != "origin" || !event.origin_host.empty() || event.origin_port != 0)
      __builtin_trap();
  } catch (const quvix::exception& e) {
    const std::string what = e.what();
    // A refusal must be one of the two documented texts, each ending in a carriage return, and
    // must name the constructor alone.
    if (what.rfind("Invalid message prefix\r", 0) != 0 && what.rfind("Invalid message format\r", 0) != 0)
      __builtin_trap();
    if (e.stacktrace.size() != 1 || e.stacktrace[0] != "quvix::messaging::raw_event::constructor")
      __builtin_trap();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
