// The broadcast journal record: a string event whose payload is the JSON text
// of one record. Subscribers name its topic through IPN_BroadcastJournalEvent::topic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipn/event.hpp"

namespace quvix::journal {

inline const std::string DB_TABLE_NAME = "journal_v4";

class IPN_BroadcastJournalEvent final : public quvix::ipn::StringEvent {
 public:
  static constexpr std::uint16_t topic = 44911;

  explicit IPN_BroadcastJournalEvent(std::shared_ptr<quvix::ipn::RawEvent> raw);

  std::uint16_t get_topic() const override;
};

}  // namespace quvix::journal
