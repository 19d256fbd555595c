// One chat's send queue alone, on a clock the test moves: the order of
// answers and relays, the bound and its drop count, the pace of private
// chats and groups, and the pause and bookkeeping after passing failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bot/chat_queue.hpp"

namespace {

using namespace std::chrono_literals;

const SendClock::time_point T0 = SendClock::time_point{} + 24h;

OutgoingMessage text(const std::string& content, SendClock::time_point queued = T0) {
  return {OutgoingMessage::Kind::Text, std::make_shared<const std::string>(content), "", queued};
}

OutgoingMessage answer(const std::string& content) {
  return {OutgoingMessage::Kind::Text, std::make_shared<const std::string>(content), "handle_list_command", T0};
}

// Sends everything the queue holds, each as soon as it is due, and gives
// the contents in the order sent.
std::vector<std::string> send_all(ChatQueue& queue, SendClock::time_point& now) {
  std::vector<std::string> sent;
  while (!queue.empty()) {
    now = std::max(now, *queue.due());
    sent.push_back(*queue.start(now).content);
    queue.finish_sent(now);
  }
  return sent;
}

TEST(ChatQueue, AnswersGoAheadOfRelaysEachClassInOrder) {
  ChatQueue queue(42);
  queue.push_relay(text("r1"));
  queue.push_relay(text("r2"));
  queue.push_answer(answer("a1"));
  queue.push_relay(text("r3"));
  queue.push_answer(answer("a2"));
  auto now = T0;
  EXPECT_EQ(send_all(queue, now), (std::vector<std::string>{"a1", "a2", "r1", "r2", "r3"}));
  EXPECT_FALSE(queue.due().has_value());
}

TEST(ChatQueue, AnAnswerArrivingWhileARelayIsSentTakesTheNextTurn) {
  ChatQueue queue(42);
  queue.push_relay(text("r1"));
  queue.push_relay(text("r2"));
  EXPECT_EQ(*queue.start(T0).content, "r1");
  queue.push_answer(answer("a1"));
  queue.finish_sent(T0);  // r1 leaves, not the answer that came meanwhile
  auto now = T0;
  EXPECT_EQ(send_all(queue, now), (std::vector<std::string>{"a1", "r2"}));
}

TEST(ChatQueue, AFullQueueDropsItsOldestRelayAndReportsOnceItHasRoom) {
  ChatQueue queue(42);
  for (std::size_t i = 0; i < ChatQueue::MAX_QUEUED; ++i) EXPECT_FALSE(queue.push_relay(text(std::to_string(i))));
  EXPECT_EQ(*queue.start(T0).content, "0");  // being sent: not the one to drop
  queue.push_answer(answer("a"));            // answers are never dropped, and count
  EXPECT_TRUE(queue.push_relay(text("new1")));
  EXPECT_TRUE(queue.push_relay(text("new2")));
  EXPECT_EQ(queue.size(), ChatQueue::MAX_QUEUED + 1);
  EXPECT_EQ(queue.dropped(), 2U);  // "1" and "2"
  EXPECT_EQ(queue.take_overflow_report(), 0U) << "reported while still full";

  queue.finish_sent(T0);
  auto now = T0;
  std::vector<std::string> sent;
  std::size_t reported = 0;
  while (!queue.empty()) {
    now = std::max(now, *queue.due());
    sent.push_back(*queue.start(now).content);
    queue.finish_sent(now);
    if (const auto k = queue.take_overflow_report()) {
      EXPECT_EQ(reported, 0U) << "reported twice";
      reported = k;
      EXPECT_LE(queue.size(), ChatQueue::MAX_QUEUED / 4 * 3);
    }
  }
  EXPECT_EQ(reported, 2U);
  ASSERT_EQ(sent.size(), ChatQueue::MAX_QUEUED);
  EXPECT_EQ(sent[0], "a");
  EXPECT_EQ(sent[1], "3");
  EXPECT_EQ(sent[sent.size() - 2], "new1");
  EXPECT_EQ(sent.back(), "new2");
}

struct PaceCase {
  std::int64_t chat;
  int messages;
  std::chrono::milliseconds last_sent;  // after T0, sent as soon as due
};

class ChatPace : public testing::TestWithParam<PaceCase> {};

// Relays stream out at the chat's pace after a short burst, and an answer
// that comes in the middle of the stream still goes at once.
TEST_P(ChatPace, RelaysAtThePaceAnAnswerAtOnce) {
  const auto& c = GetParam();
  ChatQueue queue(c.chat);
  for (int i = 0; i < c.messages; ++i) queue.push_relay(text(std::to_string(i)));
  auto now = T0;
  const auto sent = send_all(queue, now);
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.messages));
  EXPECT_EQ(now - T0, c.last_sent);
  queue.push_relay(text("next"));
  EXPECT_GT(*queue.due(), now);
  queue.push_answer(answer("a"));
  EXPECT_LE(*queue.due(), now);
}

INSTANTIATE_TEST_SUITE_P(Chats, ChatPace,
                         testing::Values(
                             // 1 a second, 2 relays at once: 60 relays in 58 s
                             PaceCase{42, 60, 58s},
                             // 20 a minute, no burst for relays: 20 relays in 57 s
                             PaceCase{-100, 20, 57s}),
                         [](const auto& info) { return info.param.chat < 0 ? "Group" : "PrivateChat"; });

TEST(ChatQueue, PassingFailuresPauseTheSameMessageWithTheGrowingPauseOrRetryAfter) {
  ChatQueue queue(42);
  queue.push_relay(text("r1", T0));
  queue.push_relay(text("r2", T0));
  auto now = T0;
  EXPECT_EQ(*queue.start(now).content, "r1");
  EXPECT_EQ(queue.finish_failed(now, 0ms), 1s);
  EXPECT_TRUE(queue.waiting());
  EXPECT_EQ(*queue.due(), now + 1s);
  now += 1s;
  EXPECT_EQ(*queue.start(now).content, "r1");
  EXPECT_EQ(queue.finish_failed(now, 0ms), 2s);
  now += 2s;
  EXPECT_EQ(*queue.start(now).content, "r1");
  EXPECT_EQ(queue.finish_failed(now, 7s), 7s) << "a longer retry_after wins";
  now += 7s;
  EXPECT_EQ(*queue.due(), now);
  EXPECT_EQ(*queue.start(now).content, "r1");
  queue.finish_sent(now);
  EXPECT_FALSE(queue.end_waiting_when_caught_up()) << "r2 still waits";
  // Delivered after a failure: the pause starts afresh, at the chat's pace.
  EXPECT_EQ(*queue.due(), now);
  EXPECT_EQ(*queue.start(now).content, "r2");
  queue.finish_sent(now + 500ms);
  EXPECT_EQ(queue.sent_late(), 2U);
  EXPECT_EQ(queue.longest_wait(), 10500ms);
  EXPECT_TRUE(queue.end_waiting_when_caught_up());
  EXPECT_FALSE(queue.waiting());
}

TEST(ChatQueue, ARefusedMessageLeavesAndTheNextFollows) {
  ChatQueue queue(42);
  queue.push_answer(answer("a1"));
  queue.push_relay(text("r1"));
  EXPECT_EQ(queue.start(T0).handler, "handle_list_command");
  queue.finish_refused();
  EXPECT_EQ(*queue.start(T0).content, "r1");
  EXPECT_TRUE(queue.start(T0).handler.empty());
  EXPECT_FALSE(queue.waiting());
}

}  // namespace
