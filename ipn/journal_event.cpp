/*
 * Binds the broadcast journal record to its fixed topic; decoding is left to StringEvent.
 */
#include "ipn/journal_event.hpp"

namespace quvix::journal {

IPN_BroadcastJournalEvent::IPN_BroadcastJournalEvent(std::shared_ptr<quvix::ipn::RawEvent> raw)
    : StringEvent(std::move(raw)) {}

std::uint16_t IPN_BroadcastJournalEvent::get_topic() const { return topic; }

}  // namespace quvix::journal
