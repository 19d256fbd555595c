// The chats' send queues at work; see chat_senders.hpp.
#include "bot/chat_senders.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>

#include "common/console.hpp"
#include "telegram/api.hpp"
#include "telegram/tg_exception.hpp"

namespace {

// What came of one send.
struct SendResult {
  // Passing keeps the message queued for another try after a pause. Refused removes it and reports
  // it.
  enum class Kind { Sent, Passing, Refused };
  Kind kind = Kind::Sent;
  std::string error;
  std::chrono::milliseconds retry_after{0};
};

// The client is told not to retry, because the queue's Backoff does the retrying. It is called
// with no lock held.
SendResult send_once(const TgBot::Api& api, std::int64_t chat, const OutgoingMessage& message) {
  try {
    if (message.kind == OutgoingMessage::Kind::Sticker)
      api.sendSticker(chat, *message.content, TgBot::Retries::None);
    else
      api.sendMessage(chat, *message.content, TgBot::Retries::None);
    return {};
  } catch (const TgBot::TgException& e) {
    return {e.passing() ? SendResult::Kind::Passing : SendResult::Kind::Refused, e.what(), e.retryAfter()};
  } catch (const std::exception& e) {
    // Such as an answer that was no message: it may have been delivered,
    // and sending it again could deliver it twice.
    return {SendResult::Kind::Refused, e.what()};
  } catch (...) {
    return {SendResult::Kind::Refused, "unknown exception"};
  }
}

// What a worker writes once it has let go of the queues' lock.
struct Report {
  std::string line;   // one whole line, when not empty
  std::string error;  // an error block titled "ERROR", when not empty
};

// Runs with the queues' lock released. Each line is written under the console's stdout lock so it
// is not mixed with other output.
void write_reports(const std::vector<Report>& reports) {
  for (const auto& report : reports) {
    if (!report.line.empty()) {
      std::scoped_lock lock(quvix::console::stdout_mtx);
      std::cout << report.line << '\n' << std::flush;
    }
    if (!report.error.empty()) quvix::console::error(report.error, "ERROR");
  }
}

std::string chat_prefix(std::int64_t chat) { return "Chat " + std::to_string(chat) + ": "; }

// One decimal place, for example 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(wait.count()) / 1000.0);
  return text;
}

}  // namespace

// At least one worker. Threads are started lazily, by the first relay() or answer().
ChatSenders::ChatSenders(const TgBot::Api& api, std::size_t workers)
    : api_(api), worker_count_(std::max<std::size_t>(workers, 1)) {}

// stopping_ is set under the lock so that a worker between its check and its wait cannot miss it.
// A worker that is in the middle of a send finishes it before the join returns.
ChatSenders::~ChatSenders() {
  {
    std::scoped_lock lock(mtx_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

// A chat's queue is created the first time the chat is seen, with its default pace.
ChatQueue& ChatSenders::queue_of(std::int64_t chat) { return queues_.try_emplace(chat, chat).first->second; }

// The caller holds mtx_. If a thread cannot be created, it stops and tries again on a later call,
// so fewer than worker_count_ threads may run.
void ChatSenders::start_workers() {
  while (workers_.size() < worker_count_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      return;
    }
  }
}

// Every chat gets the same shared text and the same queued time. notify_all is used because
// several queues may have become due.
void ChatSenders::relay(const std::vector<std::int64_t>& chats, const std::shared_ptr<const std::string>& text) {
  if (chats.empty()) return;
  const auto now = SendClock::now();
  {
    std::scoped_lock lock(mtx_);
    start_workers();
    // A drop is counted by its queue and reported once the queue has room.
    for (const auto chat : chats) queue_of(chat).push_relay({OutgoingMessage::Kind::Text, text, {}, now});
  }
  wake_.notify_all();
}

void ChatSenders::answer(std::int64_t chat, OutgoingMessage::Kind kind, std::string content, std::string handler) {
  auto message = std::make_shared<const std::string>(std::move(content));
  {
    std::scoped_lock lock(mtx_);
    start_workers();
    queue_of(chat).push_answer({kind, std::move(message), std::move(handler), SendClock::now()});
  }
  wake_.notify_one();
}

std::size_t ChatSenders::queued() const {
  std::size_t count = 0;
  for (const auto& [chat, queue] : queues_) count += queue.size();
  return count;
}

// A message being sent still counts in queued(), so draining waits for delivery. The return value
// is what is still queued, and 0 means everything was sent.
std::size_t ChatSenders::wait_drained(std::chrono::milliseconds longest) {
  std::unique_lock lock(mtx_);
  drained_.wait_for(lock, longest, [this] { return queued() == 0; });
  return queued();
}

// A queue being sent by one worker is skipped by the others, so each chat has at most one send in
// flight and keeps its order. Different chats are sent in parallel.
void ChatSenders::work() {
  std::unique_lock lock(mtx_);
  while (!stopping_) {
    ChatQueue* next = nullptr;
    std::optional<SendClock::time_point> at;
    for (auto& [chat, queue] : queues_) {
      if (queue.sending()) continue;
      const auto due = queue.due();
      if (due && (!at || *due < *at)) {
        at = due;
        next = &queue;
      }
    }
    if (next == nullptr) {
      wake_.wait(lock);
      continue;
    }
    const auto now = SendClock::now();
    // The start is the later of the chat's due time and the global pace. A new message can wake
    // the worker early, and then the choice is made again.
    if (const auto start = std::max(*at, all_chats_.ready()); start > now) {
      wake_.wait_until(lock, start);
      continue;
    }
    all_chats_.take(now);
    const auto chat = next->chat();
    // The message is copied because push_relay may erase from this queue's deque while the lock is
    // released.
    const OutgoingMessage message = next->start(now);
    lock.unlock();
    const auto result = send_once(api_, chat, message);
    lock.lock();

    std::vector<Report> reports;
    auto& queue = *next;
    const auto done = SendClock::now();
    switch (result.kind) {
      case SendResult::Kind::Sent:
        queue.finish_sent(done);
        break;
      case SendResult::Kind::Refused:
        queue.finish_refused();
        reports.push_back({{},
                           message.handler.empty()
                               ? "Can't send a message to chat " + std::to_string(chat) + "\r" + result.error
                               : message.handler + "() failed\r" + result.error});
        break;
      // Only the first failure of a spell is reported, not each retry.
      case SendResult::Kind::Passing: {
        const bool was_waiting = queue.waiting();
        queue.finish_failed(done, result.retry_after);
        if (!was_waiting)
          reports.push_back({chat_prefix(chat) + "sending waits (" + result.error + "), " +
                                 std::to_string(queue.size()) + " queued",
                             {}});
        break;
      }
    }
    if (const auto dropped = queue.take_overflow_report())
      reports.push_back({{}, chat_prefix(chat) + std::to_string(dropped) + " messages dropped, the queue holds at most " +
                                 std::to_string(ChatQueue::MAX_QUEUED)});
    if (queue.end_waiting_when_caught_up())
      reports.push_back({chat_prefix(chat) + "caught up, " + std::to_string(queue.sent_late()) +
                             " sent late, the longest wait " + seconds_text(queue.longest_wait()) + " s",
                         {}});
    // A passing failure leaves queued() unchanged, so wait_drained is woken only when a message
    // has left.
    if (result.kind != SendResult::Kind::Passing) drained_.notify_all();
    // The reports are written after unlocking, so console output never holds up producers or other
    // workers.
    if (!reports.empty()) {
      lock.unlock();
      write_reports(reports);
      lock.lock();
    }
  }
}
