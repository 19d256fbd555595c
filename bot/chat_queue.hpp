// One chat's messages waiting to be sent, and the pace the chat may be sent
// at: the part of the send queues that holds no thread and touches no
// network, so its order, its bound and its arithmetic are tested alone. The
// senders (chat_senders.hpp) own one per chat and say what time it is.
//
// Answers to commands go ahead of waiting relays and announcements; each
// class keeps its own order. A relayed text is shared by every chat that
// sends it. The queue is bounded: past MAX_QUEUED the oldest relay waiting
// is dropped and counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "bot/backoff.hpp"

using SendClock = std::chrono::steady_clock;

// Sends at a steady interval with a short burst (the generic cell rate
// algorithm): up to `burst` sends at once after a quiet spell, then one per
// `interval`. `reserve` holds that many sends of the burst back, for
// messages that must not wait behind the others.
class Pace {
 public:
  constexpr Pace(SendClock::duration interval, int burst) : interval_(interval), burst_(burst) {}

  // The earliest time a send may start.
  SendClock::time_point ready(int reserve = 0) const {
    return next_ - interval_ * std::max(burst_ - 1 - reserve, 0);
  }
  void take(SendClock::time_point now) { next_ = std::max(next_, now) + interval_; }

  SendClock::duration interval() const { return interval_; }

 private:
  SendClock::duration interval_;
  int burst_;
  // When one more send would be due at the plain interval, bursts aside.
  SendClock::time_point next_{};
};

// Telegram's published limits: about one message a second in a chat with
// short bursts, 20 a minute in a group, 30 a second in all.
inline constexpr Pace PRIVATE_CHAT_PACE{std::chrono::seconds(1), 3};
inline constexpr Pace GROUP_CHAT_PACE{std::chrono::seconds(3), 2};
inline constexpr Pace ALL_CHATS_PACE{std::chrono::microseconds(1'000'000 / 30 + 1), 5};

// Group and channel identifiers are negative, private chats positive.
inline Pace pace_of_chat(std::int64_t chat) { return chat < 0 ? GROUP_CHAT_PACE : PRIVATE_CHAT_PACE; }

struct OutgoingMessage {
  enum class Kind { Text, Sticker };

  Kind kind = Kind::Text;
  // The text or the sticker's file identifier, one copy for every chat.
  std::shared_ptr<const std::string> content;
  // An answer names its command handler, whose failure report it becomes
  // when Telegram refuses it for good; empty for relays and announcements.
  std::string handler;
  SendClock::time_point queued{};
};

class ChatQueue {
 public:
  // More than an hour of one message a second.
  static constexpr std::size_t MAX_QUEUED = 4096;

  ChatQueue(std::int64_t chat, Pace pace) : chat_(chat), pace_(pace) {}
  explicit ChatQueue(std::int64_t chat) : ChatQueue(chat, pace_of_chat(chat)) {}

  std::int64_t chat() const { return chat_; }

  // An answer goes after the answers waiting, ahead of every relay.
  void push_answer(OutgoingMessage message);
  // When the queue is full the oldest relay not being sent is dropped: the
  // drop is counted (see take_dropped) and true is returned.
  bool push_relay(OutgoingMessage message);

  bool empty() const { return answers_.empty() && relays_.empty(); }
  std::size_t size() const { return answers_.size() + relays_.size(); }

  // The next message to send; the queue must not be empty. Marks it as
  // being sent: until finish() it stays at its place, and no drop takes it.
  const OutgoingMessage& start(SendClock::time_point now);
  bool sending() const { return sending_.has_value(); }
  // The message being sent was delivered, or refused for good: it leaves.
  void finish_sent(SendClock::time_point now);
  void finish_refused();
  // It failed for a passing reason: it stays first in line, and the chat
  // waits max(the growing pause, retry_after) before any next try.
  // Returns the pause.
  std::chrono::milliseconds finish_failed(SendClock::time_point now, std::chrono::milliseconds retry_after);

  // The earliest time the next message may go: its class's pace and any
  // pause after a failure. Nothing when empty.
  std::optional<SendClock::time_point> due() const;

  // The drops of an overflow, once the queue has room again for a quarter
  // of its bound (it sends, not only drops), so that a long flood is
  // reported once rather than once a message; 0 until then, and after it.
  std::size_t take_overflow_report();
  std::size_t dropped() const { return dropped_; }

  // A waiting spell runs from the first passing failure until the queue is
  // empty again. Sent late: messages delivered during the spell; the
  // longest wait: from being queued to delivered, among those.
  bool waiting() const { return waiting_since_.has_value(); }
  std::size_t sent_late() const { return sent_late_; }
  std::chrono::milliseconds longest_wait() const { return longest_wait_; }
  // Ends the spell once the queue is empty; true when one ended.
  bool end_waiting_when_caught_up();

 private:
  // A relay keeps one send of the chat's burst back for answers, so an
  // answer goes at once even while relays stream out at the full pace.
  static constexpr int ANSWER_RESERVE = 1;

  enum class Line { Answers, Relays };
  std::deque<OutgoingMessage>& line(Line which) { return which == Line::Answers ? answers_ : relays_; }
  void leave();

  std::int64_t chat_;
  Pace pace_;
  std::deque<OutgoingMessage> answers_;
  std::deque<OutgoingMessage> relays_;
  std::optional<Line> sending_;
  std::size_t dropped_ = 0;

  Backoff backoff_;
  SendClock::time_point not_before_{};
  std::optional<SendClock::time_point> waiting_since_;
  std::size_t sent_late_ = 0;
  std::chrono::milliseconds longest_wait_{0};
};
