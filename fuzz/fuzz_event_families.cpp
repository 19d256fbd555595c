// Payloads of every event family: decoding either succeeds, and then writing
// and decoding again gives the same value, or throws a documented error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exception.hpp"
#include "ipn/event.hpp"
#include "ipn/journal_event.hpp"
#include "ipn/protocol_events.hpp"

namespace {

using namespace quvix::ipn;

// A string-list event with topic 0, so the list decoding of StringVectorEvent can be driven
// without any real family's topic.
struct Strings final : StringVectorEvent {
  using StringVectorEvent::StringVectorEvent;
  std::uint16_t get_topic() const override { return 0; }
};

void check(bool ok) {
  // Trapping makes the fuzzer record the input as a crash whenever a checked property fails.
  if (!ok) __builtin_trap();
}

template <typename F>
void logic_errors_allowed(F&& f) {
  // A refusal by std::invalid_argument or std::out_of_range is an allowed outcome and is
  // swallowed; any other exception leaves and is reported by the fuzzer.
  try {
    f();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto raw = std::make_shared<RawEvent>();
  raw->payload.assign(reinterpret_cast<const char*>(data), size);

  logic_errors_allowed([&] {
    const ev::IPN_UnitID unit(raw);
    check(ev::IPN_UnitID(unit.raw_event()).value == unit.value);
  });

  // These families take the payload as it stands, so reading never fails and gives it back
  // unchanged; a Ready writes no payload whatever it was read from.
  check(ev::IPN_Comment(raw).value == raw->payload);
  check(quvix::journal::IPN_BroadcastJournalEvent(raw).value == raw->payload);
  check(ev::IPN_Ready(raw).raw_event()->payload.empty());

  const Strings strings(raw);
  // No decoded item holds the 0x1F separator or is a single blank, and writing the items and
  // reading them back gives the same list.
  for (const auto& item : strings.items) check(item.find('\x1F') == std::string::npos && item != " ");
  check(Strings(strings.raw_event()).items == strings.items);

  logic_errors_allowed([&] {
    ev::IPN_Subscribe numbers(std::vector<int>{});
    numbers.parse(raw);
    ev::IPN_Subscribe again(std::vector<int>{});
    again.parse(numbers.raw_event());
    check(again.items == numbers.items);
  });

  logic_errors_allowed([&] {
    try {
      // A handshake refused as incomplete must come from a payload of fewer than five string
      // items, with a text that starts "Incomplete handshake: ".
      const ev::IPN_Handshake handshake(raw);
      check(handshake.items.size() >= 5 && handshake.instance == handshake.items[1] &&
            handshake.extra2 == handshake.items[4]);
    } catch (const quvix::exception& e) {
      check(strings.items.size() < 5);
      check(std::string(e.what()).rfind("Incomplete handshake: ", 0) == 0);
    }
  });
  return 0;
}
