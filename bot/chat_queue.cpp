// One chat's send queue; see chat_queue.hpp.
#include "bot/chat_queue.hpp"

#include <algorithm>
#include <utility>

void ChatQueue::push_answer(OutgoingMessage message) { answers_.push_back(std::move(message)); }

// size() counts answers too, so a full queue can be full of answers alone. If there are no relays,
// or only the one being sent, nothing is dropped and the queue grows past MAX_QUEUED. For example,
// with 4096 answers and no relay, the push makes 4097.
bool ChatQueue::push_relay(OutgoingMessage message) {
  bool dropped = false;
  if (size() >= MAX_QUEUED) {
    // The relay being sent is not the one to drop: it may be delivered.
    const std::size_t oldest = sending_ == Line::Relays ? 1 : 0;
    if (relays_.size() > oldest) {
      relays_.erase(relays_.begin() + static_cast<std::ptrdiff_t>(oldest));
      ++dropped_;
      dropped = true;
    }
  }
  relays_.push_back(std::move(message));
  return dropped;
}

// Relays are started only when no answer waits. The chat's pace is charged when a send starts, so
// a try that fails has still used its slot.
const OutgoingMessage& ChatQueue::start(SendClock::time_point now) {
  sending_ = answers_.empty() ? Line::Relays : Line::Answers;
  pace_.take(now);
  return line(*sending_).front();
}

void ChatQueue::leave() {
  line(*sending_).pop_front();
  sending_.reset();
}

// The wait is measured from the front message's queued time, so this must run before leave() pops
// it.
void ChatQueue::finish_sent(SendClock::time_point now) {
  backoff_.reset();
  if (waiting_since_) {
    ++sent_late_;
    longest_wait_ = std::max(longest_wait_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                now - line(*sending_).front().queued));
  }
  leave();
}

void ChatQueue::finish_refused() { leave(); }

// The message is not popped, so it stays first for the next try. The spell's counters are reset
// only on its first failure, and later failures keep them.
std::chrono::milliseconds ChatQueue::finish_failed(SendClock::time_point now, std::chrono::milliseconds retry_after) {
  sending_.reset();
  const auto pause = backoff_.next(retry_after);
  not_before_ = now + pause;
  if (!waiting_since_) {
    waiting_since_ = now;
    sent_late_ = 0;
    longest_wait_ = {};
  }
  return pause;
}

std::optional<SendClock::time_point> ChatQueue::due() const {
  if (empty()) return std::nullopt;
  // With answers waiting, the whole burst may be used. Relays alone hold one send back. For a
  // private chat (1 s, burst 3), ready(0) is next_ minus 2 s and ready(1) is next_ minus 1 s.
  return std::max(not_before_, pace_.ready(answers_.empty() ? ANSWER_RESERVE : 0));
}

std::size_t ChatQueue::take_overflow_report() {
  // The report waits until size() is at most 3072 (4096 / 4 * 3).
  if (dropped_ == 0 || size() > MAX_QUEUED / 4 * 3) return 0;
  return std::exchange(dropped_, 0);
}

bool ChatQueue::end_waiting_when_caught_up() {
  if (!waiting_since_ || !empty()) return false;
  waiting_since_.reset();
  return true;
}
