// The chats' send queues against the fake Bot API: a chat Telegram makes
// wait holds back no other and gets each message once and in order; a
// lasting refusal drops the message for that chat alone, with its report;
// the restart's wait says what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bot/chat_senders.hpp"
#include "console_capture.hpp"
#include "fake_bot_api.hpp"
#include "telegram/tgbot.hpp"

namespace {

using namespace std::chrono_literals;
using qx_test::FakeBotApi;
using qx_test::FakeCall;
using qx_test::FakeFault;
using Texts = std::vector<std::string>;

std::shared_ptr<const std::string> shared(const std::string& text) { return std::make_shared<const std::string>(text); }

std::int64_t chat_of(const FakeCall& call) { return call.params.value("chat_id", std::int64_t{0}); }

// The indexes of the chat's deliveries among the calls.
std::vector<std::size_t> deliveries(const std::vector<FakeCall>& calls, std::int64_t chat) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].status == 200 && chat_of(calls[i]) == chat) found.push_back(i);
  return found;
}

class Senders : public testing::Test {
 protected:
  qx_test::ConsoleCapture console;  // before the senders: it outlives their workers
  FakeBotApi fake;
  TgBot::Bot bot{fake.token(), fake.base_url()};

  bool wait_sent(std::int64_t chat, std::size_t count, std::chrono::milliseconds timeout = 20s) {
    return fake.wait_for(
        [&](const std::vector<FakeCall>& calls) {
          return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const FakeCall& call) {
                   return call.status == 200 && chat_of(call) == chat;
                 })) >= count;
        },
        timeout);
  }
};

// One worker, so that the chat with the lower identifier certainly goes
// first and meets the 429.
TEST_F(Senders, AChatUnderTooManyRequestsWaitsAloneAndGetsEachMessageOnceInOrder) {
  ChatSenders senders(bot.getApi(), 1);
  fake.inject("sendMessage", FakeFault::too_many_requests(2));
  for (const std::string text : {"m1", "m2", "m3"}) senders.relay({501, 502}, shared(text));

  ASSERT_TRUE(wait_sent(501, 3) && wait_sent(502, 3)) << console.text();
  EXPECT_EQ(fake.sent_texts(501), (Texts{"m1", "m2", "m3"}));
  EXPECT_EQ(fake.sent_texts(502), (Texts{"m1", "m2", "m3"}));
  const auto calls = fake.calls("sendMessage");
  EXPECT_EQ(calls.size(), 7U) << "one try more for the 429, none twice";
  EXPECT_EQ(chat_of(calls[0]), 501);
  EXPECT_EQ(calls[0].status, 429);
  // Chat 502 did not wait for the retry_after of chat 501.
  const auto to_501 = deliveries(calls, 501);
  const auto to_502 = deliveries(calls, 502);
  EXPECT_LT(to_502.back(), to_501.front());
  EXPECT_LT(calls[to_502.back()].received - calls[0].received, 1900ms);
  EXPECT_GE(calls[to_501.front()].received - calls[0].received, 2s);

  ASSERT_TRUE(console.wait_for("Chat 501: caught up, 3 sent late, the longest wait ")) << console.text();
  const auto text = console.text();
  EXPECT_NE(text.find("Chat 501: sending waits (Too Many Requests: retry after 2), 3 queued\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Chat 502"), std::string::npos) << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << "no error block for a 429\n" << text;
  EXPECT_EQ(senders.wait_drained(0ms), 0U);
}

TEST_F(Senders, ServerErrorsAreWaitedOutWithTheGrowingPause) {
  ChatSenders senders(bot.getApi());
  fake.inject("sendMessage", FakeFault::server_error(502, "Bad Gateway"), 2);
  senders.relay({501}, shared("after two failures"));
  senders.relay({501}, shared("next"));
  ASSERT_TRUE(wait_sent(501, 2)) << console.text();
  EXPECT_EQ(fake.sent_texts(501), (Texts{"after two failures", "next"}));
  const auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 4U);
  // 1 s, then 2 s
  EXPECT_GE(calls[1].received - calls[0].received, 1s);
  EXPECT_GE(calls[2].received - calls[1].received, 2s);
  EXPECT_TRUE(console.wait_for("Chat 501: caught up, 2 sent late")) << console.text();
  EXPECT_EQ(console.text().find("ERROR"), std::string::npos) << console.text();
}

TEST_F(Senders, ALastingRefusalDropsTheMessageForThatChatAloneWithItsReport) {
  ChatSenders senders(bot.getApi());
  fake.block_chat(503);
  senders.relay({503, 504}, shared("r1"));
  senders.answer(503, OutgoingMessage::Kind::Sticker, "CAAC-sticker", "handle_list_command");
  senders.relay({503, 504}, shared("r2"));
  ASSERT_TRUE(wait_sent(504, 2)) << console.text();
  EXPECT_EQ(fake.sent_texts(504), (Texts{"r1", "r2"}));
  EXPECT_EQ(senders.wait_drained(10s), 0U);
  EXPECT_TRUE(console.wait_for("handle_list_command() failed")) << console.text();
  const auto first = console.wait_for("Can't send a message to chat 503");
  ASSERT_TRUE(first && console.wait_for("Can't send a message to chat 503", *first + 1)) << console.text();
  // Each tried once: a refusal is not tried again.
  EXPECT_EQ(fake.calls("sendSticker").size(), 1U);
  EXPECT_EQ(fake.calls("sendMessage").size(), 4U);
  const auto text = console.text();
  EXPECT_NE(text.find("Forbidden: bot was blocked by the user"), std::string::npos) << text;
  EXPECT_EQ(text.find("sending waits"), std::string::npos) << text;
  EXPECT_EQ(text.find("Chat 504"), std::string::npos) << text;
}

// A group goes at 20 a minute: the restart's wait gives up on what is left
// and says how much.
TEST_F(Senders, WaitingForTheQueuesEndsAtItsTimeAndCountsWhatIsLeft) {
  ChatSenders senders(bot.getApi());
  for (int i = 0; i < 4; ++i) senders.relay({-100}, shared("m" + std::to_string(i)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(senders.wait_drained(1500ms), 3U);  // m0 at once, m1 after 3 s
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(fake.sent_texts(-100), Texts{"m0"});
}

}  // namespace
