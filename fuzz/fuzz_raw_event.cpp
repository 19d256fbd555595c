// Received "@" texts: the RawEvent parser either builds an event that writes
// back to itself or throws one of its three documented errors.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/exception.hpp"
#include "ipn/raw_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const quvix::ipn::RawEvent raw(text);
    if (text.compare(text.find('\x1C') + 1, std::string::npos, raw.payload) != 0) __builtin_trap();
    const quvix::ipn::RawEvent again(raw.dump());
    if (again.topic != raw.topic || again.payload != raw.payload) __builtin_trap();
  } catch (const quvix::exception& e) {
    const std::string what = e.what();
    if (what.rfind("Corrupted message\r", 0) != 0) __builtin_trap();
    if (e.stacktrace.size() != 1 || e.stacktrace[0] != "quvix::ipn::RawEvent::constructor")
      __builtin_trap();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
