// Typed IPN events. Event is the root; the five payload families say how a
// value is written into a payload text and read back. A concrete event (see
// protocol_events.hpp, journal_event.hpp) binds one family to one topic.
//
// Typed events are short-lived values of their concrete (final) class; the
// bases have protected, non-virtual destructors so that deleting one through a
// base pointer does not compile.
//
// List payloads put byte 0x1F between items. A string item is never written
// empty: an empty item goes out as one blank, and an item of one blank reads
// back as an empty item.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipn/raw_event.hpp"

namespace quvix::ipn {

class Event {
 public:
  virtual std::uint16_t get_topic() const = 0;
  virtual std::string payload() const = 0;
  // Decodes a RawEvent's payload into this event.
  virtual void parse(std::shared_ptr<RawEvent> raw) = 0;

  // A new RawEvent holding this event's topic and payload.
  std::shared_ptr<RawEvent> raw_event() const;

 protected:
  Event() = default;
  explicit Event(std::shared_ptr<RawEvent>) {}
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;
  ~Event() = default;
};

class VoidEvent : public Event {
 public:
  VoidEvent() = default;
  // Decodes nothing: the payload is ignored.
  explicit VoidEvent(std::shared_ptr<RawEvent> raw);

  std::string payload() const override;
  void parse(std::shared_ptr<RawEvent> raw) override;

 protected:
  ~VoidEvent() = default;
};

class IntegerEvent : public Event {
 public:
  std::int32_t value = 0;

  explicit IntegerEvent(std::shared_ptr<RawEvent> raw);

  std::string payload() const override;
  // The payload converted like std::stoi: std::invalid_argument without a
  // digit, std::out_of_range beyond 32 bits.
  void parse(std::shared_ptr<RawEvent> raw) override;

 protected:
  ~IntegerEvent() = default;
};

class StringEvent : public Event {
 public:
  std::string value;

  explicit StringEvent(std::shared_ptr<RawEvent> raw);

  std::string payload() const override;
  void parse(std::shared_ptr<RawEvent> raw) override;

 protected:
  ~StringEvent() = default;
};

class StringVectorEvent : public Event {
 public:
  std::vector<std::string> items;

  explicit StringVectorEvent(std::shared_ptr<RawEvent> raw);
  explicit StringVectorEvent(const std::vector<std::string>& items);

  std::string payload() const override;
  // Appends the payload's items to those already held.
  void parse(std::shared_ptr<RawEvent> raw) override;

 protected:
  ~StringVectorEvent() = default;
};

class IntegerVectorEvent : public Event {
 public:
  std::vector<int> items;

  explicit IntegerVectorEvent(const std::vector<int>& items);

  std::string payload() const override;
  // Appends the payload's numbers to those already held; an empty piece or
  // one without a digit throws std::invalid_argument, one beyond 32 bits
  // std::out_of_range.
  void parse(std::shared_ptr<RawEvent> raw) override;

 protected:
  ~IntegerVectorEvent() = default;
};

}  // namespace quvix::ipn
