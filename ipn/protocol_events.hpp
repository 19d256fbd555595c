// The events of the IPN protocol itself: handshake, ready, subscribe and the
// server's identity. Each binds one payload family to its topic. Constructors
// from a RawEvent do not compare its topic: the caller picks the class by it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/application.hpp"
#include "ipn/event.hpp"

namespace quvix::ipn::ev {

// Topic 1. Items: application in decimal, instance, version, two further texts.
class IPN_Handshake final : public StringVectorEvent {
 public:
  std::int32_t application = 0;
  std::string instance;
  std::string version;
  std::string extra1;
  std::string extra2;

  // Decodes the items and fills the five fields from items 0 to 4. Fewer than
  // five items throws quvix::exception ("Incomplete handshake"); an item 0
  // without a number throws std::invalid_argument or std::out_of_range.
  explicit IPN_Handshake(std::shared_ptr<RawEvent> raw);
  // Builds the items only; the five fields stay 0 and empty.
  IPN_Handshake(const quvix::application& application, const std::string& instance,
                const std::string& version, const std::string& extra1, const std::string& extra2);

  std::uint16_t get_topic() const override;
};

// Topic 2, empty payload.
class IPN_Ready final : public VoidEvent {
 public:
  IPN_Ready() = default;
  explicit IPN_Ready(std::shared_ptr<RawEvent> raw);

  std::uint16_t get_topic() const override;
};

// Topic 3; the items are topic numbers.
class IPN_Subscribe final : public IntegerVectorEvent {
 public:
  explicit IPN_Subscribe(std::uint16_t topic);
  explicit IPN_Subscribe(const std::vector<int>& topics);

  std::uint16_t get_topic() const override;
};

// Topic 5: the server's unit identifier.
class IPN_UnitID final : public IntegerEvent {
 public:
  explicit IPN_UnitID(std::shared_ptr<RawEvent> raw);

  std::uint16_t get_topic() const override;
};

// Topic 6: the server's device name.
class IPN_DeviceName final : public StringEvent {
 public:
  explicit IPN_DeviceName(std::shared_ptr<RawEvent> raw);

  std::uint16_t get_topic() const override;
};

// Topic 7: the server's operating-system name.
class IPN_OSName final : public StringEvent {
 public:
  explicit IPN_OSName(std::shared_ptr<RawEvent> raw);

  std::uint16_t get_topic() const override;
};

// Topic 8: the server's comment.
class IPN_Comment final : public StringEvent {
 public:
  explicit IPN_Comment(std::shared_ptr<RawEvent> raw);

  std::uint16_t get_topic() const override;
};

}  // namespace quvix::ipn::ev
