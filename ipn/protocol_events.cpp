// Topics and handshake decoding of the protocol events.
#include "ipn/protocol_events.hpp"

#include "common/exception.hpp"

namespace quvix::ipn::ev {

namespace {

// Minimum item count; items beyond the fifth are accepted and ignored by the decoding constructor.
constexpr std::size_t HANDSHAKE_ITEMS = 5;

}  // namespace

// raw is passed by copy, so it stays valid here for the error text that quotes raw->payload.
IPN_Handshake::IPN_Handshake(std::shared_ptr<RawEvent> raw) : StringVectorEvent(raw) {
  // A short handshake is a malformed message: guessing the missing identity
  // would hide a broken peer behind a connection that looks healthy.
  if (items.size() < HANDSHAKE_ITEMS)
    throw quvix::exception(
        "Incomplete handshake: " + std::to_string(items.size()) + " of 5 items\r" + raw->payload,
        "quvix::ipn::ev::IPN_Handshake::constructor");
  // Only item 0 is numeric; std::stoi reads leading digits, so "12x" gives 12 while "x" throws.
  application = std::stoi(items[0]);
  instance = items[1];
  version = items[2];
  extra1 = items[3];
  extra2 = items[4];
}

// Writes the application as its signed 32-bit value in decimal, the form that item 0 is read back
// from.
IPN_Handshake::IPN_Handshake(const quvix::application& application, const std::string& instance,
                             const std::string& version, const std::string& extra1,
                             const std::string& extra2)
    : StringVectorEvent(
          std::vector<std::string>{std::to_string(static_cast<std::int32_t>(application)), instance,
                                   version, extra1, extra2}) {}

std::uint16_t IPN_Handshake::get_topic() const { return 1; }

// Ready carries no payload; the raw event goes to VoidEvent unchanged.
IPN_Ready::IPN_Ready(std::shared_ptr<RawEvent> raw) : VoidEvent(std::move(raw)) {}

std::uint16_t IPN_Ready::get_topic() const { return 2; }

// The single topic is widened to int as the one item of the vector.
IPN_Subscribe::IPN_Subscribe(std::uint16_t topic) : IntegerVectorEvent(std::vector<int>{topic}) {}

// Topics arrive as int, so no check against the 16-bit topic range happens here.
IPN_Subscribe::IPN_Subscribe(const std::vector<int>& topics) : IntegerVectorEvent(topics) {}

std::uint16_t IPN_Subscribe::get_topic() const { return 3; }

IPN_UnitID::IPN_UnitID(std::shared_ptr<RawEvent> raw) : IntegerEvent(std::move(raw)) {}

std::uint16_t IPN_UnitID::get_topic() const { return 5; }

IPN_DeviceName::IPN_DeviceName(std::shared_ptr<RawEvent> raw) : StringEvent(std::move(raw)) {}

std::uint16_t IPN_DeviceName::get_topic() const { return 6; }

IPN_OSName::IPN_OSName(std::shared_ptr<RawEvent> raw) : StringEvent(std::move(raw)) {}

std::uint16_t IPN_OSName::get_topic() const { return 7; }

IPN_Comment::IPN_Comment(std::shared_ptr<RawEvent> raw) : StringEvent(std::move(raw)) {}

std::uint16_t IPN_Comment::get_topic() const { return 8; }

}  // namespace quvix::ipn::ev
