// Bot API outages met by the real binary, at start-up and during the long
// poll: the service waits them out rather than ending, says once that the
// Bot API is away and once that it is back, and answers a command sent
// meanwhile once, after the outage. A refused token still ends start-up
// (see the start-up tests).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bot_fixture.hpp"

namespace qx_e2e {
namespace {

const std::string AWAY = "The Telegram Bot API can't be reached; waiting for it";
const std::string BACK = "The Telegram Bot API is reachable again";
const std::string USERNAME_LINE = "Bot username: ";

std::vector<std::string> password_request() { return {sticker(password_request_sticker), PASSWORD_REQUEST_TEXT}; }

// The getUpdates offsets never went back: no update was asked for again
// once it had been confirmed.
void expect_offsets_never_fall(const std::vector<qx_test::FakeCall>& polls) {
  std::int64_t highest = 0;
  for (const auto& poll : polls) {
    const auto offset = int_param(poll.params, "offset").value_or(0);
    EXPECT_GE(offset, highest) << "offset fell back";
    highest = std::max(highest, offset);
  }
}

void expect_away_and_back_once(const std::string& out, const std::string& error) {
  EXPECT_EQ(occurrences(out, AWAY), 1u) << out;
  EXPECT_EQ(occurrences(out, BACK), 1u) << out;
  const auto away = out.find(AWAY);
  EXPECT_NE(out.find(error, away), std::string::npos) << out;
  EXPECT_LT(away, out.find(BACK)) << out;
}

enum class Outage { BadGateway, Refused };

struct OutageCase {
  std::string name;
  Outage outage;
  std::chrono::seconds duration;
  bool at_startup;  // else during the long poll
  std::string error;  // the client's words for it
  friend void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
};

class BotApiOutage : public BotTest, public testing::WithParamInterface<OutageCase> {
 protected:
  std::chrono::steady_clock::time_point begin_outage() {
    const auto& c = GetParam();
    if (c.outage == Outage::BadGateway)
      api.answer_bad_gateway_for(c.duration);
    else
      api.refuse_connections_for(c.duration);
    return std::chrono::steady_clock::now() + c.duration;
  }
};

TEST_P(BotApiOutage, IsWaitedOutAndACommandSentMeanwhileIsAnsweredOnce) {
  const auto& c = GetParam();
  std::chrono::steady_clock::time_point ends;
  if (c.at_startup) {
    ends = begin_outage();
    ConfigRoot::write_configuration(api.token(), password, api.base_url(), true);
    bot = std::make_unique<BotProcess>(std::vector<std::string>{"run"}, sudo_log());
  } else {
    start();
    say(ann, "/list");
    ASSERT_EQ(take(ann, 2), password_request());
    ends = begin_outage();
  }
  ASSERT_TRUE(bot->wait_for_output(AWAY, c.duration)) << bot->output();
  ASSERT_LT(std::chrono::steady_clock::now(), ends) << "the outage ended before the command was sent";
  const auto during = api.push_text_message(ann, "/list");

  ASSERT_TRUE(api.wait_for([&](const auto& calls) { return confirmed(calls, during); }, c.duration + 60s))
      << bot->output();
  EXPECT_GE(std::chrono::steady_clock::now(), ends);
  EXPECT_EQ(take(ann, 2), password_request());
  EXPECT_FALSE(bot->wait_exit(0ms).has_value()) << bot->output();

  const std::string out = bot->output();
  expect_away_and_back_once(out, c.error);
  EXPECT_EQ(occurrences(out, USERNAME_LINE), 1u) << out;
  if (c.at_startup) {
    EXPECT_LT(out.find(BACK), out.find(USERNAME_LINE)) << out;
  }
  EXPECT_EQ(occurrences(out, "error: "), 0u) << out;
  expect_offsets_never_fall(api.calls("getUpdates"));
}

INSTANTIATE_TEST_SUITE_P(
    Outages, BotApiOutage,
    testing::Values(OutageCase{"BadGatewayAtStartUp", Outage::BadGateway, 30s, true, "Bad Gateway"},
                    OutageCase{"BadGatewayDuringTheLongPoll", Outage::BadGateway, 30s, false, "Bad Gateway"},
                    OutageCase{"RefusedAtStartUp", Outage::Refused, 15s, true, "Connection refused"},
                    OutageCase{"RefusedDuringTheLongPoll", Outage::Refused, 15s, false, "Connection refused"}),
    [](const auto& info) { return info.param.name; });

class WebhookOutage : public BotTest {};

// deleteWebhook is waited out as getMe is: the long poll starts once it
// has answered, after one pair of lines.
TEST_F(WebhookOutage, IsWaitedOutBeforeTheLongPoll) {
  // Two whole failed calls: the client tries each request four times.
  api.inject("deleteWebhook", qx_test::FakeFault::server_error(503, "Service Unavailable"), 8);
  ConfigRoot::write_configuration(api.token(), password, api.base_url(), true);
  bot = std::make_unique<BotProcess>(std::vector<std::string>{"run"}, sudo_log());
  ASSERT_TRUE(bot->wait_for_output("Long poll started", 60s)) << bot->output();
  const std::string out = bot->output();
  expect_away_and_back_once(out, "Service Unavailable");
  EXPECT_LT(out.find(USERNAME_LINE), out.find(AWAY)) << out;
  EXPECT_LT(out.find(BACK), out.find("Long poll started")) << out;
  const auto webhook = api.calls("deleteWebhook");
  ASSERT_EQ(webhook.size(), 9u);
  EXPECT_EQ(webhook.back().status, 200);
  EXPECT_EQ(api.calls("getMe").size(), 1u);
}

}  // namespace
}  // namespace qx_e2e
