// The chats' send queues end to end, against a fake Bot API that holds the
// bot to Telegram's published limits: a storm from three cores reaches two
// private chats and a group whole, once each and in order, the private
// chats at their own pace and the group at its own; a command is answered
// during the storm; a 429 now and then costs nothing; and the restart says
// what it leaves unsent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <thread>

#include "bot_fixture.hpp"
#include "bot/backoff.hpp"
#include "common/commons.hpp"
#include "fake_core.hpp"

namespace qx_e2e {
namespace {

using namespace std::chrono_literals;
using qx_test::FakeCall;
using qx_test::FakeCore;
namespace wire = qx_test::wire;
using Clock = std::chrono::steady_clock;

std::string record(const std::string& text) {
  return nlohmann::json::array({7, "2026-02-20 10:06:11", "disk", "13", "", "", "", "", text}).dump();
}

class SendQueues : public BotTest {
 protected:
  static constexpr int CORES = 3;
  const qx_test::FakeChat group = [] {
    qx_test::FakeChat chat(-100, "", "");
    chat.type = "group";
    chat.title = "Ops";
    return chat;
  }();
  std::array<FakeCore, CORES> cores;

  void SetUp() override {
    BotTest::SetUp();
    for (auto& core : cores)
      core.set_script({FakeCore::Action::text(wire::handshake({"3", "core", "26.02.20.1006", " ", " "})),
                       FakeCore::Action::text(wire::ready()), FakeCore::Action::text(wire::unit_id("17"))});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& core : cores) list.push_back({{"host", "localhost"}, {"port", core.port()}});
    ConfigRoot::write("cores.json", list.dump());
    api.apply_limits();
  }

  void start_connected(const std::string& chats) {
    ConfigRoot::write("chatlist.json", chats);
    start();
    for (auto& core : cores)
      ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() >= 1 && s.received.size() >= 2; },
                                20s))
          << bot->output();
  }

  // "core <c> record <n>": what each record says, to find it in a message.
  static std::string text_of(int core, int n) {
    return "core " + std::to_string(core) + " record " + std::to_string(n);
  }

  void push_records(int per_core) {
    for (int n = 0; n < per_core; ++n)
      for (int c = 0; c < CORES; ++c) cores[c].push(wire::journal(record(text_of(c, n))));
  }

  // Every record exactly once in the chat, each core's in the order sent.
  void expect_whole_and_in_order(std::int64_t chat, int per_core) {
    const auto got = deliveries(api.calls(), chat);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(CORES * per_core)) << "chat " << chat;
    for (int c = 0; c < CORES; ++c) {
      std::vector<int> seen;
      for (const auto& message : got)
        for (int n = 0; n < per_core; ++n)
          if (message.ends_with("\n" + text_of(c, n))) seen.push_back(n);
      std::vector<int> all(per_core);
      for (int n = 0; n < per_core; ++n) all[n] = n;
      EXPECT_EQ(seen, all) << "chat " << chat << ", core " << c;
    }
  }

  // When the chat's first and last relays were answered.
  std::pair<Clock::time_point, Clock::time_point> relay_span(std::int64_t chat) const {
    std::vector<Clock::time_point> times;
    for (const auto& call : api.calls("sendMessage"))
      if (call.status == 200 && int_param(call.params, "chat_id") == chat &&
          call.params.value("text", "").find(" record ") != std::string::npos)
        times.push_back(call.received);
    if (times.empty()) return {};
    return {times.front(), times.back()};
  }

  bool wait_sent(std::int64_t chat, std::size_t count, std::chrono::milliseconds timeout) {
    return api.wait_for([&](const auto& calls) { return deliveries(calls, chat).size() >= count; }, timeout);
  }
};

TEST_F(SendQueues, AStormReachesEveryChatWholeInOrderEachAtItsOwnPace) {
  constexpr int PER_CORE = 10;
  start_connected("[-100,501,502]");
  const auto started = Clock::now();
  push_records(PER_CORE);

  // The private chats' first alerts come at once, and all of theirs at
  // one a second, while the group goes on at 20 a minute.
  constexpr std::size_t ALL = CORES * PER_CORE;
  ASSERT_TRUE(wait_sent(ann.id, 1, 5s) && wait_sent(bob.id, 1, 5s)) << bot->output();
  EXPECT_LT(relay_span(ann.id).first - started, 3s);
  EXPECT_LT(relay_span(bob.id).first - started, 3s);

  // A command from the group in the middle of the storm is answered within
  // two seconds, ahead of the group's waiting relays.
  ASSERT_TRUE(wait_sent(group.id, 3, 20s)) << bot->output();
  const auto asked = Clock::now();
  api.push_text_message(group, "/list");
  ASSERT_TRUE(api.wait_for(
      [&](const auto& calls) {
        const auto got = deliveries(calls, group.id);
        return std::any_of(got.begin(), got.end(), [](const auto& m) { return m.starts_with("Registered cores:"); });
      },
      10s))
      << bot->output();
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_LT(deliveries(api.calls(), group.id).size(), ALL) << "the group had drained before the answer";

  ASSERT_TRUE(wait_sent(ann.id, ALL, 60s) && wait_sent(bob.id, ALL, 60s)) << bot->output();
  const auto [ann_first, ann_last] = relay_span(ann.id);
  EXPECT_LT(ann_last - ann_first, std::chrono::seconds(ALL) * 12 / 10);
  ASSERT_TRUE(wait_sent(group.id, ALL + 1, 150s)) << bot->output();
  const auto [group_first, group_last] = relay_span(group.id);
  // 20 a minute, the answer's turn aside
  EXPECT_GE(group_last - group_first, std::chrono::seconds(3 * (ALL - 2)));
  EXPECT_LT(group_last - group_first, std::chrono::seconds(3 * ALL) * 12 / 10);

  for (const auto chat : {ann.id, bob.id}) expect_whole_and_in_order(chat, PER_CORE);
  // Paced to the limits, the storm costs next to no 429.
  EXPECT_LE(api.sends_over_limits(), 3U);
  // The group: every relay, and the answer among them.
  const auto to_group = deliveries(api.calls(), group.id);
  EXPECT_EQ(std::count_if(to_group.begin(), to_group.end(), [](const auto& m) { return m.starts_with("Registered"); }),
            1);
  EXPECT_FALSE(bot->wait_exit(0ms)) << bot->output();
  EXPECT_EQ(bot->output().find("ERROR"), std::string::npos) << bot->output();
}

// A day of a record now and then, with Telegram asking for a pause twice:
// nothing is lost, the chat says it waited and caught up, no error block.
TEST_F(SendQueues, AnOccasionalTooManyRequestsLosesNothing) {
  start_connected("[501,502]");
  api.inject("sendMessage", qx_test::FakeFault::too_many_requests(1), 2);
  for (int n = 0; n < 4; ++n) {
    for (int c = 0; c < CORES; ++c) cores[c].push(wire::journal(record(text_of(c, n))));
    ASSERT_TRUE(wait_sent(ann.id, static_cast<std::size_t>(CORES * (n + 1)), 30s) &&
                wait_sent(bob.id, static_cast<std::size_t>(CORES * (n + 1)), 30s))
        << bot->output();
  }
  for (const auto chat : {ann.id, bob.id}) expect_whole_and_in_order(chat, 4);
  EXPECT_TRUE(bot->wait_for_output("caught up, ")) << bot->output();
  EXPECT_NE(bot->output().find("sending waits (Too Many Requests: retry after 1)"), std::string::npos)
      << bot->output();
  EXPECT_EQ(bot->output().find("ERROR"), std::string::npos) << bot->output();
  EXPECT_FALSE(bot->wait_exit(0ms));
}

// The restart after an unregister waits a few seconds for the queues and
// then says how many messages the group still had to send.
TEST_F(SendQueues, TheRestartSaysHowManyMessagesItDrops) {
  ConfigRoot::write("cores.json", R"([{"host":"localhost","port":)" + std::to_string(cores[0].port()) + "}]");
  ConfigRoot::write("chatlist.json", "[-100,501]");
  start();
  ASSERT_TRUE(cores[0].wait_for([](const FakeCore::State& s) { return s.open() >= 1 && s.received.size() >= 2; }, 20s));
  for (int n = 0; n < 6; ++n) cores[0].push(wire::journal(record(text_of(0, n))));
  ASSERT_TRUE(wait_sent(ann.id, 6, 20s)) << bot->output();
  say(ann, "/unregister localhost " + std::to_string(cores[0].port()));
  ASSERT_TRUE(bot->wait_until([&] { return std::filesystem::exists(sudo_log()); }, 30s)) << bot->output();
  // m0 went at once and one more every 3 s during the wait; the
  // announcement waits behind them.
  const auto out = bot->output();
  const auto line = out.find("The restart drops ");
  ASSERT_NE(line, std::string::npos) << out;
  const int left = std::stoi(out.substr(line + 18));
  // Six relays and the announcement; the group goes on sending after the
  // line, until the restart ends the process.
  const auto sent = deliveries(api.calls(), group.id).size();
  EXPECT_GE(static_cast<std::size_t>(left) + sent, 7U) << out;
  EXPECT_GE(left, 2) << out;
  EXPECT_LE(left, 5) << out;
  EXPECT_NE(out.find(" unsent messages\n", line), std::string::npos) << out;
  EXPECT_EQ(deliveries(api.calls(), ann.id).back(),
            "Core localhost:" + std::to_string(cores[0].port()) + " unregistered by ann");
}

// A Bot API outage while the cores go on sending, by 502 or by refused
// connections: every record of the outage reaches every chat once and in
// order after it, stamped with the time it came rather than the time it
// was delivered; the process never ends; the operator reads one line that
// the Bot API is away, one that it is back, and one per chat that it waited
// and caught up.
struct OutageCase {
  const char* name;
  bool refused;  // else answered 502
  std::chrono::seconds length;
  std::chrono::seconds record_every;  // a record from each core this often
};

void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name; }

class SendQueuesOutage : public SendQueues, public testing::WithParamInterface<OutageCase> {};

TEST_P(SendQueuesOutage, EveryRecordOfTheOutageArrivesOnceInOrderAfterIt) {
  const auto& c = GetParam();
  start_connected("[501,502]");
  // Where each record's message must place its relay: between these two.
  std::vector<std::pair<std::string, std::string>> stamps;
  const auto push_round = [&](int n) {
    const auto before = std::chrono::system_clock::now();
    for (int core = 0; core < CORES; ++core) cores[core].push(wire::journal(record(text_of(core, n))));
    stamps.emplace_back(quvix::commons::time_point_to_gmt_timestamp(before),
                        quvix::commons::time_point_to_gmt_timestamp(std::chrono::system_clock::now() + 2s));
  };
  push_round(0);
  ASSERT_TRUE(wait_sent(ann.id, CORES, 10s) && wait_sent(bob.id, CORES, 10s)) << bot->output();

  const auto outage_began = Clock::now();
  if (c.refused)
    api.refuse_connections_for(c.length);
  else
    api.answer_bad_gateway_for(c.length);
  int rounds = 1;
  // The records keep coming through the outage and a little after it.
  while (Clock::now() - outage_began < c.length + c.record_every) {
    std::this_thread::sleep_for(c.record_every);
    push_round(rounds++);
  }
  const auto all = static_cast<std::size_t>(CORES * rounds);
  // The longest pause after a failure, then one a second per chat.
  const auto drain = Backoff::LONGEST + std::chrono::seconds(all) * 12 / 10 + 10s;
  ASSERT_TRUE(wait_sent(ann.id, all, drain) && wait_sent(bob.id, all, drain)) << bot->output();

  for (const auto chat : {ann.id, bob.id}) {
    expect_whole_and_in_order(chat, rounds);
    for (const auto& message : deliveries(api.calls(), chat)) {
      const auto at = message.substr(0, message.find(" - "));
      const auto n = std::stoi(message.substr(message.rfind(' ') + 1));
      EXPECT_GE(at, stamps[n].first) << message;
      EXPECT_LE(at, stamps[n].second) << message;
    }
  }
  EXPECT_FALSE(bot->wait_exit(0ms)) << bot->output();
  const auto out = bot->output();
  const auto count = [&out](const std::string& text) {
    std::size_t found = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("The Telegram Bot API can't be reached; waiting for it"), 1U) << out;
  EXPECT_EQ(count("The Telegram Bot API is reachable again"), 1U) << out;
  for (const auto chat : {ann.id, bob.id}) {
    EXPECT_EQ(count("Chat " + std::to_string(chat) + ": sending waits ("), 1U) << out;
    EXPECT_EQ(count("Chat " + std::to_string(chat) + ": caught up, "), 1U) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SendQueues, SendQueuesOutage,
    testing::Values(OutageCase{"BadGatewayFor120s", false, 120s, 8s}, OutageCase{"RefusedFor30s", true, 30s, 3s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx_e2e
