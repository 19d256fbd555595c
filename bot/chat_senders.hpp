// The chats' send queues at work: one ChatQueue per chat and a few worker
// threads that send from them through the Bot API client, so that a chat
// Telegram makes wait (a 429, a 5xx, no answer at all) delays only itself,
// and a message that can still be delivered is never given up.
//
// A worker takes the chat whose next message is due earliest (ties go to
// the lower chat identifier), within the pace of all chats together, and
// sends that one message with a single try; no lock is held meanwhile. A
// chat has at most one message on the way, so it gets each message once
// and in order. A passing failure puts the same message back first in
// line, after a pause; a lasting refusal drops it for that chat with an
// error block. Idle workers wait on a condition variable: an empty sender
// costs no wake-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bot/chat_queue.hpp"

namespace TgBot {
class Api;
}

class ChatSenders {
 public:
  // A send waits for Telegram's answer; a few of them at once are enough
  // at 30 messages a second in all.
  static constexpr std::size_t WORKERS = 4;

  explicit ChatSenders(const TgBot::Api& api, std::size_t workers = WORKERS);
  // Stops the workers after the sends under way; what is queued is dropped.
  ~ChatSenders();
  ChatSenders(const ChatSenders&) = delete;
  ChatSenders& operator=(const ChatSenders&) = delete;

  // A relayed record or an announcement, for each of the chats: one copy of
  // the text for all of them.
  void relay(const std::vector<std::int64_t>& chats, const std::shared_ptr<const std::string>& text);
  // An answer of the command handler `handler`: a text or a sticker's file
  // identifier, ahead of the relays waiting in that chat.
  void answer(std::int64_t chat, OutgoingMessage::Kind kind, std::string content, std::string handler);

  // Waits up to `longest` for every queue to be sent; returns how many
  // messages are still queued (being sent included).
  std::size_t wait_drained(std::chrono::milliseconds longest);

 private:
  ChatQueue& queue_of(std::int64_t chat);
  // Starts the workers not yet running, as far as the system allows; the
  // next message queued tries again for any it could not start.
  void start_workers();
  std::size_t queued() const;
  void work();

  const TgBot::Api& api_;
  const std::size_t worker_count_;

  mutable std::mutex mtx_;
  std::condition_variable wake_;     // a message queued, or stop
  std::condition_variable drained_;  // a message left its queue
  std::map<std::int64_t, ChatQueue> queues_;  // never shrinks: chats are never removed
  Pace all_chats_ = ALL_CHATS_PACE;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
