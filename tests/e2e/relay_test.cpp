// The journal relay end to end: fake cores send records over real TLS, the
// bot relays those of code 13 to every authorized chat through the fake Bot
// API.
#include <gtest/gtest.h>

#include <regex>

#include "bot_fixture.hpp"
#include "fake_core.hpp"

namespace qx_e2e {
namespace {

using Texts = std::vector<std::string>;
using qx_test::FakeCore;
namespace wire = qx_test::wire;

std::string record(const std::string& code, const std::string& text) {
  return nlohmann::json::array({7, "2026-02-20 10:06:11", "disk", code, "", "", "", "", text}).dump();
}

class Relay : public BotTest {
 protected:
  FakeCore core;

  void SetUp() override {
    BotTest::SetUp();
    core.set_script({FakeCore::Action::text(wire::handshake({"3", "core-a", "26.02.20.1006", " ", " "})),
                     FakeCore::Action::text(wire::ready()), FakeCore::Action::text(wire::unit_id("17"))});
  }

  std::string core_address() const { return "localhost:" + std::to_string(core.port()); }
  void write_core_list() {
    ConfigRoot::write("cores.json", R"([{"host":"localhost","port":)" + std::to_string(core.port()) + "}]");
  }
  // Connected, and past the greeting on the bot's side.
  void wait_connected() {
    ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() >= 1 && s.received.size() >= 2; },
                              std::chrono::seconds(20)))
        << bot->output();
  }
  // Returns once the connector has read everything the core sent so far: the
  // client answers every handshake of the core with its ready message.
  void sync_with_connector() {
    const auto before = core.snapshot().received.size();
    core.push(wire::handshake({"3", "core-a", "26.02.20.1006", " ", " "}));
    ASSERT_TRUE(core.wait_for([&](const FakeCore::State& s) { return s.received.size() > before; },
                              std::chrono::seconds(20)));
  }
  // "<UTC time stamp> - localhost:<port> - 17\n<text>"
  void expect_relayed(const std::string& message, const std::string& text) {
    const std::regex header(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z - )");
    EXPECT_TRUE(std::regex_search(message, header, std::regex_constants::match_continuous)) << message;
    EXPECT_TRUE(message.ends_with(" - " + core_address() + " - 17\n" + text)) << message;
    EXPECT_EQ(message.size(), 24 + 3 + core_address().size() + 6 + text.size()) << message;
  }
};

TEST_F(Relay, RegisteredCoreRelaysWithoutARestart) {
  ConfigRoot::write("chatlist.json", "[501,502]");
  start();
  say(ann, "/register localhost " + std::to_string(core.port()));
  EXPECT_EQ(take(ann, 1), Texts{"Core " + core_address() + " registered by ann"});
  EXPECT_EQ(take(bob, 1), Texts{"Core " + core_address() + " registered by ann"});
  wait_connected();
  core.push(wire::journal(record("13", "Disk {+/var+} [=usage|91%=]\nsecond line")));
  ASSERT_TRUE(wait_deliveries(ann, 1) && wait_deliveries(bob, 1)) << bot->output();
  for (const auto& chat : {ann, bob}) {
    const auto got = take(chat);
    ASSERT_EQ(got.size(), 1u);
    // The markup is cleaned up by broadcast, the lines stay.
    expect_relayed(got[0], "Disk /var  (usage = 91%)\nsecond line");
  }
  EXPECT_FALSE(std::filesystem::exists(sudo_log()));
}

// A dropped record leaves no trace, so the relay is never switched on again
// after records went by while it was off: one still queued would be relayed.
TEST_F(Relay, OnlyCodeThirteenIsRelayedWhileEnabled) {
  ConfigRoot::write("chatlist.json", "[501]");
  write_core_list();
  start(false);  // "enable" switches it on; the next record goes
  wait_connected();
  say(ann, "/enable");
  EXPECT_EQ(take(ann, 1), Texts{"Enabled by ann"});
  for (const std::string code : {"12", "14", "0x0D", "1 3", "-13"})
    core.push(wire::journal(record(code, "code " + code)));
  core.push(wire::journal(R"([1,2,3,"12"])"));  // no text needed for another code
  // A record that cannot be relayed is reported, and the next one still goes.
  core.push(wire::journal("not a record"));
  core.push(wire::journal(record("+013", "relayed")));
  ASSERT_TRUE(wait_deliveries(ann, 1)) << bot->output();
  const auto got = take(ann);
  ASSERT_EQ(got.size(), 1u);
  expect_relayed(got[0], "relayed");
  EXPECT_TRUE(bot->wait_for_output("Can't relay a journal record from " + core_address())) << bot->output();

  say(ann, "/disable");
  EXPECT_EQ(take(ann, 1), Texts{"Disabled by ann"});
  core.push(wire::journal(record("13", "while off")));
  core.push(wire::journal("not a record either"));
  sync_with_connector();
  say(ann, "/list");
  EXPECT_EQ(take(ann, 1), Texts{"Registered cores:\n" + core_address()});
  EXPECT_EQ(occurrences(bot->output(), "Can't relay a journal record"), 1u);
}

TEST_F(Relay, SameCoreListedTwiceRelaysTwice) {
  ConfigRoot::write("chatlist.json", "[501]");
  ConfigRoot::write("cores.json", R"([{"host":"localhost","port":)" + std::to_string(core.port()) +
                                      R"(},{"host":"localhost","port":)" + std::to_string(core.port()) + "}]");
  start();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() >= 2 && s.received.size() >= 4; },
                            std::chrono::seconds(20)));
  core.push(wire::journal(record("13", "twice")));
  ASSERT_TRUE(wait_deliveries(ann, 2)) << bot->output();
  for (const auto& message : take(ann)) expect_relayed(message, "twice");
}

// The service is at its thread limit when the connector's first attempt
// begins (the shim fails that one thread creation): the attempt is
// reported, the next pass connects, and the service stays up and relays.
TEST_F(Relay, ConnectorWhoseAttemptCannotStartAThreadConnectsAtTheNextPass) {
  ConfigRoot::write("chatlist.json", "[501]");
  write_core_list();
  start(true, {std::string("LD_PRELOAD=") + QX_FAIL_THREAD_ONCE});
  const std::string report = "IPN Client zorvo cannot connect to https://" + core_address() + "/";
  ASSERT_TRUE(bot->wait_for_output(report)) << bot->output();
  EXPECT_TRUE(bot->wait_for_output("Resource temporarily unavailable")) << bot->output();
  EXPECT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() == 1 && s.received.size() >= 2; },
                            std::chrono::seconds(3)))
      << bot->output();
  core.push(wire::journal(record("13", "after the failed attempt")));
  ASSERT_TRUE(wait_deliveries(ann, 1)) << bot->output();
  expect_relayed(take(ann).at(0), "after the failed attempt");
  EXPECT_EQ(occurrences(bot->output(), report), 1u);
  // The undone attempt ended as every attempt does, and the open connection
  // has not ended.
  EXPECT_EQ(occurrences(bot->output(), "IPN Client zorvo is disconnected from " + core_address()), 1u);
  EXPECT_EQ(occurrences(bot->output(), "[WebSocketClient] Connection to WebSocket Server <localhost/:" +
                                           std::to_string(core.port()) + "> is down: Resource"),
            1u)
      << bot->output();
  EXPECT_FALSE(bot->wait_exit(std::chrono::milliseconds(0)));
}

// A record goes to every chat at once: while the first send still waits for
// its answer, the other chats have been sent theirs.
TEST_F(Relay, RecordGoesToEveryChatWithoutWaitingForTheOthersAnswers) {
  ConfigRoot::write("chatlist.json", "[501,502,503]");
  write_core_list();
  start();
  wait_connected();
  api.inject("sendMessage", qx_test::FakeFault::delay(std::chrono::seconds(5)));
  core.push(wire::journal(record("13", "at once")));
  EXPECT_TRUE(api.wait_for(
      [](const std::vector<qx_test::FakeCall>& calls) {
        std::size_t sent = 0, unanswered = 0;
        for (const auto& call : calls) {
          if (call.method != "sendMessage") continue;
          ++sent;
          unanswered += call.status == 0 ? 1 : 0;
        }
        return sent == 3 && unanswered == 1;
      },
      std::chrono::seconds(4)))
      << bot->output();
  ASSERT_TRUE(wait_deliveries(ann, 1) && wait_deliveries(bob, 1) && wait_deliveries(carl, 1)) << bot->output();
  for (const auto& chat : {ann, bob, carl}) expect_relayed(take(chat).at(0), "at once");
}

}  // namespace
}  // namespace qx_e2e
