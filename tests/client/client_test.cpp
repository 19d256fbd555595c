// The IPN client against the fake core: the handshake both ways, the state
// callbacks, dispatch by topic, what is and is not sent, reconnection after
// every kind of connection end, the unit identifier across reconnections,
// failures inside callbacks and addresses, and stop.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "fake_core.hpp"
#include "heap_in_use.hpp"
#include "ipn/client.hpp"

namespace {

using namespace std::chrono_literals;
using qx_test::FakeCore;
using quvix::ipn::Client;
using quvix::ipn::RawEvent;
using Action = FakeCore::Action;

const std::string FS = "\x1c";
const std::string US = "\x1f";

// The server's handshake; every item non-empty, as a core writes them.
const std::string SERVER_HANDSHAKE = qx_test::wire::handshake({"3", "core", "1.0.7", " ", " "});

// Polls until the condition holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Standard output for the life of the object, read under the console's own
// lock so that it never races a block being written.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    std::lock_guard lock(quvix::console::stdout_mtx);
    previous_ = std::cout.rdbuf(buffer_.rdbuf());
  }
  ~ConsoleCapture() {
    std::lock_guard lock(quvix::console::stdout_mtx);
    std::cout.rdbuf(previous_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // The output without its colour sequences.
  std::string text() const {
    static const std::regex sgr("\x1b\\[[0-9;]*m");
    std::string raw;
    {
      std::lock_guard lock(quvix::console::stdout_mtx);
      raw = buffer_.str();
    }
    return std::regex_replace(raw, sgr, "");
  }

  std::size_t count(const std::string& needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_ = nullptr;
};

// What the subscription callbacks saw, in the order they ran.
class Recorder {
 public:
  quvix::ipn::SubscriptionCallback callback(const std::string& label) {
    return [this, label](Client*, std::shared_ptr<RawEvent> event) {
      std::lock_guard lock(mtx_);
      seen_.push_back(label + ":" + event->payload);
      events_.push_back(event.get());
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mtx_);
    return seen_;
  }
  std::vector<const RawEvent*> events() const {
    std::lock_guard lock(mtx_);
    return events_;
  }
  std::size_t size() const { return seen().size(); }

 private:
  mutable std::mutex mtx_;
  std::vector<std::string> seen_;
  std::vector<const RawEvent*> events_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Declared in this order so that the client goes first and the fake last.
  // What the callbacks write lives here, not in a test's body: the client's
  // threads may call them until the client is gone.
  FakeCore core;
  ConsoleCapture console;
  Recorder recorder, protocol, others;
  std::atomic<int> connected{0}, disconnected{0}, operative{0}, inoperative{0};
  std::atomic<std::chrono::steady_clock::rep> ended{0};
  std::unique_ptr<Client> client;

  Client& make_client(const std::string& host = "localhost", int port = -1) {
    client = std::make_unique<Client>(quvix::application::ZORVO, "zorvo", host,
                                      port == -1 ? core.port() : port, "zorvo", "", "");
    return *client;
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "console:\n" << console.text();
  }

  std::string endpoint() const { return "localhost:" + std::to_string(core.port()); }

  bool core_received(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return core.wait_for(
        [&](const FakeCore::State& s) {
          for (const auto& r : s.received)
            if (r.text == text) return true;
          return false;
        },
        timeout);
  }
};

TEST_F(ClientTest, HandshakesBothWaysAndBecomesOperativeOnce) {
  core.set_script({Action::await_messages(1), Action::text(SERVER_HANDSHAKE),
                   Action::await_messages(2), Action::text(qx_test::wire::ready()),
                   Action::text(qx_test::wire::ready()), Action::text(qx_test::wire::journal("[1]"))});
  Client& c = make_client();
  c.subscribe(44911, recorder.callback("j"));  // before run: never announced
  Client* const self = &c;
  c.hook_on_connected_callback([this, self](Client* who) { connected += who == self; });
  c.hook_on_operative_callback([this, self](Client* who) { operative += who == self; });
  c.hook_on_inoperative_callback([this](Client*) { ++inoperative; });
  c.run();
  c.run();  // a second run changes nothing

  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
  const std::vector<std::string> sent = core.texts();
  ASSERT_EQ(sent.size(), 2u);
  static const std::regex client_handshake("@1\x1c" "6\x1fzorvo\x1f\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{4}\x1f \x1f ");
  EXPECT_TRUE(std::regex_match(sent[0], client_handshake)) << sent[0];
  EXPECT_EQ(sent[1], "@2" + FS);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(operative, 1);
  EXPECT_EQ(inoperative, 0);
  EXPECT_EQ(core.snapshot().connections.size(), 1u);
  EXPECT_EQ(console.count("IPN Client zorvo is connected to " + endpoint()), 1u);
  EXPECT_EQ(console.count("IPN Server " + endpoint() +
                          " reported verion \"1.0.7\" and identified as instance \"core\""),
            1u);
}

TEST_F(ClientTest, DeliversEventsToTheSubscriptionsOfTheirTopicInOrder) {
  core.set_script({Action::text(qx_test::wire::journal("a")), Action::text(qx_test::wire::message(100, "y")),
                   Action::text(qx_test::wire::message(999, "nobody")),
                   Action::text(qx_test::wire::journal("b"))});
  Client& c = make_client();
  c.subscribe(44911, recorder.callback("A"));
  c.subscribe(100, recorder.callback("B"));
  c.subscribe(44911, recorder.callback("C"));
  c.run();

  ASSERT_TRUE(eventually([&] { return recorder.size() == 5; }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"A:a", "C:a", "B:y", "A:b", "C:b"}));
  const auto events = recorder.events();
  EXPECT_EQ(events[0], events[1]) << "both subscriptions of one topic get the same event";
  EXPECT_EQ(events[3], events[4]);
}

// A burst read at once, ending with the connection, is delivered whole and
// in order; so is a record that then comes alone on the next connection.
TEST_F(ClientTest, BurstThatEndsWithTheConnectionIsDeliveredWhole) {
  FakeCore::Script burst;
  for (int i = 0; i < 200; ++i) burst.push_back(Action::text(qx_test::wire::journal(std::to_string(i))));
  burst.push_back(Action::drop());
  core.set_scripts({burst, {Action::text(qx_test::wire::journal("alone"))}});
  Client& c = make_client();
  c.subscribe(44911, recorder.callback("j"));
  c.run();
  ASSERT_TRUE(eventually([&] { return recorder.size() == 201; })) << recorder.size();
  const auto seen = recorder.seen();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "j:" + std::to_string(i));
  EXPECT_EQ(seen.back(), "j:alone");
}

// Records that stream in on an open connection, more of them than one read
// from the socket takes, are delivered whole and in order once the stream
// pauses, without the connection having to end; so is a second stream, and a
// record that then comes alone.
TEST_F(ClientTest, StreamsThatPauseOnAnOpenConnectionAreDeliveredWhole) {
  Client& c = make_client();
  c.subscribe(44911, recorder.callback("j"));
  c.run();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() == 1; }));
  const std::string filler(300, 'x');
  std::vector<std::string> expected;
  for (int stream = 0; stream < 2; ++stream) {
    for (int i = 0; i < 200; ++i) {
      const std::string record = std::to_string(stream) + "." + std::to_string(i) + filler;
      core.push(qx_test::wire::journal(record));
      expected.push_back("j:" + record);
    }
    ASSERT_TRUE(eventually([&] { return recorder.size() == expected.size(); })) << recorder.size();
  }
  core.push(qx_test::wire::journal("alone"));
  expected.push_back("j:alone");
  ASSERT_TRUE(eventually([&] { return recorder.size() == expected.size(); }));
  EXPECT_EQ(recorder.seen(), expected);
  EXPECT_EQ(core.snapshot().connections.size(), 1u);
}

TEST_F(ClientTest, ProtocolTopicsNeverReachSubscriptionsAndOddMessagesChangeNothing) {
  core.set_script({Action::text(SERVER_HANDSHAKE), Action::text(qx_test::wire::ready()),
                   Action::text(qx_test::wire::unit_id("9")), Action::text(qx_test::wire::message(6, "dev")),
                   Action::text(qx_test::wire::message(7, "os")),
                   Action::text(qx_test::wire::message(8, "comment")),
                   Action::text("hello"), Action::text(""),
                   Action::text("#41" + FS + "a" + FS + "b" + FS + "c"),
                   Action::text(qx_test::wire::message(0, "zero")),
                   Action::text(qx_test::wire::message(3, "three")),
                   Action::text(qx_test::wire::message(4, "four")),
                   Action::binary(qx_test::wire::journal("marker"))});
  Client& c = make_client();
  c.subscribe({1, 2, 5, 6, 7, 8}, protocol.callback("p"));
  c.subscribe({0, 3, 4}, others.callback("o"));
  c.subscribe(44911, recorder.callback("j"));
  c.run();

  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
  EXPECT_TRUE(protocol.seen().empty());
  EXPECT_EQ(others.seen(), (std::vector<std::string>{"o:zero", "o:three", "o:four"}));
  EXPECT_EQ(c.get_server_unit_id(), 9);
  EXPECT_EQ(core.snapshot().connections.size(), 1u) << "nothing here ends the connection";
  for (const auto& text : core.texts()) EXPECT_NE(text.rfind("@3", 0), 0u) << "announced: " << text;
}

TEST_F(ClientTest, SubscribingWhileConnectedAnnouncesAtOnce) {
  Client& c = make_client();
  c.run();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() == 1; }));

  c.subscribe(44911, [](Client*, std::shared_ptr<RawEvent>) {});
  EXPECT_TRUE(core_received("@3" + FS + "44911"));
  c.subscribe({44911, 5}, [](Client*, std::shared_ptr<RawEvent>) {});
  EXPECT_TRUE(core_received("@3" + FS + "5" + US + "44911"));
  c.subscribe(std::set<unsigned short>{}, [](Client*, std::shared_ptr<RawEvent>) {});
  EXPECT_TRUE(core_received("@3" + FS));
}

TEST_F(ClientTest, NotifyDropsWhileDisconnectedAndSendsInOrderWhileConnected) {
  Client& c = make_client();
  auto event = [](unsigned short topic, const std::string& payload) {
    auto e = std::make_shared<RawEvent>();
    e->topic = topic;
    e->payload = payload;
    return e;
  };
  c.notify(event(700, "early"));
  c.run();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() == 1; }));
  for (int i = 0; i < 3; ++i) c.notify(event(700, std::to_string(i)));

  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() == 4; }));
  const auto sent = core.texts();
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
            (std::vector<std::string>{"@700" + FS + "0", "@700" + FS + "1", "@700" + FS + "2"}));
}

TEST_F(ClientTest, UnitIdentifierIsZeroUntilReported) {
  Client& c = make_client();
  EXPECT_EQ(c.get_server_unit_id(), 0);
  c.run();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() == 1; }));
  EXPECT_EQ(c.get_server_unit_id(), 0);
  core.push(qx_test::wire::unit_id("17"));
  EXPECT_TRUE(eventually([&] { return c.get_server_unit_id() == 17; }));
}

// Every way a connection can end is followed by a new attempt at the next
// pass, about a second later; the unit identifier outlives the connection.
struct ConnectionEnd {
  const char* name;
  Action action;
  const char* report;  // a text the console must show, or "" for none
};

void PrintTo(const ConnectionEnd& end, std::ostream* out) { *out << end.name; }

class ReconnectTest : public ClientTest, public ::testing::WithParamInterface<ConnectionEnd> {};

TEST_P(ReconnectTest, ReconnectsWithinAboutASecondAndKeepsTheUnitIdentifier) {
  core.set_scripts({{Action::text(SERVER_HANDSHAKE), Action::text(qx_test::wire::unit_id("17")),
                     Action::await_messages(2), GetParam().action},
                    {}});
  Client& c = make_client();
  c.hook_on_disconnected_callback([this](Client*) {
    ended = std::chrono::steady_clock::now().time_since_epoch().count();
    ++disconnected;
  });
  c.run();

  ASSERT_TRUE(eventually([&] { return disconnected == 1; }));
  // Counted from the moment the client learnt that the connection had ended.
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.upgraded() == 2; }, 3s));
  const auto since_end = std::chrono::steady_clock::now().time_since_epoch() -
                         std::chrono::steady_clock::duration(ended.load());
  EXPECT_LT(since_end, 2500ms);
  // The client's handshake on the new connection.
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) {
    for (const auto& r : s.received)
      if (r.connection == 1) return true;
    return false;
  }));
  EXPECT_EQ(c.get_server_unit_id(), 17);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(console.count("IPN Client zorvo is disconnected from " + endpoint()), 1u);
  if (*GetParam().report) {
    EXPECT_EQ(console.count(GetParam().report), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, ReconnectTest,
    ::testing::Values(
        ConnectionEnd{"close", Action::close(), "normally closed by server"},
        ConnectionEnd{"drop", Action::drop(), "ERROR quvix::ipn::WebSocketClient::on_read()"},
        ConnectionEnd{"no_separator", Action::text("@5"), "Corrupted message"},
        ConnectionEnd{"unit_id_not_a_number", Action::text(qx_test::wire::unit_id("abc")),
                      "quvix::ipn::WebSocketClient::ioc_thread()"},
        ConnectionEnd{"short_handshake", Action::text(qx_test::wire::handshake({"3", "core"})),
                      "quvix::ipn::WebSocketClient::ioc_thread()"},
        ConnectionEnd{"bad_system_message", Action::text("#41" + std::string("\x1c") + "a"),
                      "Invalid message format"}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception out of a callback is reported and nothing else changes: the
// other callbacks run, dispatching goes on, the connection stays.
TEST_F(ClientTest, CallbackExceptionsAreReportedAndDispatchGoesOn) {
  core.set_script({Action::text(qx_test::wire::ready()), Action::text(qx_test::wire::journal("a")),
                   Action::text(qx_test::wire::journal("b"))});
  Client& c = make_client();
  c.subscribe(44911, [](Client*, std::shared_ptr<RawEvent> e) {
    throw std::runtime_error("relay failed for " + e->payload);
  });
  c.subscribe(44911, recorder.callback("after"));
  c.hook_on_connected_callback([](Client*) { throw 42; });
  c.hook_on_connected_callback([this](Client*) { ++connected; });
  c.hook_on_operative_callback([](Client*) { throw std::logic_error("operative hook broke"); });
  c.hook_on_operative_callback([this](Client*) { ++operative; });
  c.run();

  ASSERT_TRUE(eventually([&] { return recorder.size() == 2; }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"after:a", "after:b"}));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(operative, 1);
  EXPECT_EQ(console.count("relay failed for a"), 1u);
  EXPECT_EQ(console.count("relay failed for b"), 1u);
  EXPECT_EQ(console.count("ERROR quvix::ipn::Client::in_queue_thread()"), 2u);
  EXPECT_EQ(console.count("unknown exception"), 1u);
  EXPECT_EQ(console.count("operative hook broke"), 1u);
  EXPECT_EQ(core.snapshot().connections.size(), 1u);
  // The handshake may still be on its way when the records have been seen.
  EXPECT_TRUE(core.wait_for([](const FakeCore::State& s) { return !s.received.empty(); }))
      << "the handshake went out after the failed callback";
  EXPECT_EQ(core.texts().size(), 1u);
}

// An address that does not parse is a failed attempt, tried again at the
// next pass; the process goes on and the client still stops.
struct BadAddress {
  const char* name;
  const char* host;
  int port;
};

void PrintTo(const BadAddress& address, std::ostream* out) { *out << address.name; }

class BadAddressTest : public ClientTest, public ::testing::WithParamInterface<BadAddress> {};

TEST_P(BadAddressTest, IsReportedAndTriedAgainAtTheNextPass) {
  Client& c = make_client(GetParam().host, GetParam().port);
  c.run();
  const std::string report = "IPN Client zorvo cannot connect to https://" +
                             std::string(GetParam().host) + ":" + std::to_string(GetParam().port) + "/";
  EXPECT_TRUE(eventually([&] { return console.count(report) >= 2; }, 3500ms)) << console.text();
  EXPECT_GE(console.count("ERROR quvix::ipn::Client::websocket_thread()"), 2u);
  c.stop(false);
  EXPECT_EQ(console.count("IPN client stopped"), 1u);
  EXPECT_TRUE(core.snapshot().connections.empty());
}

INSTANTIATE_TEST_SUITE_P(Addresses, BadAddressTest,
                         ::testing::Values(BadAddress{"bracket", "[x", 4433},
                                           BadAddress{"negative_port", "localhost", -5},
                                           BadAddress{"blank_in_host", "local host", 4433},
                                           BadAddress{"slash_in_host", "core/x", 4433}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedStart {
  const char* name;
  const char* host;
  int port;
};

void PrintTo(const RefusedStart& start, std::ostream* out) { *out << start.name; }

class RefusedRunTest : public ClientTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(RefusedRunTest, EmptyHostOrPortZeroIsRefusedAtEveryRun) {
  Client& c = make_client(GetParam().host, GetParam().port);
  c.run();
  c.run();
  EXPECT_EQ(console.count("Invalid IPN host or port, IPN Client [zorvo] disabled"), 2u);
  EXPECT_EQ(console.count(" ERROR "), 2u);
  c.stop(false);  // not running: nothing to stop, nothing written
  EXPECT_EQ(console.count("Stopping IPN client"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedRunTest,
                         ::testing::Values(RefusedStart{"empty_host", "", 4433},
                                           RefusedStart{"port_zero", "localhost", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class StopTest : public ClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopTest, ClosesTheConnectionWritesItsLinesAndMakesNoNewAttempt) {
  const bool no_wait = GetParam();
  Client& c = make_client();
  c.subscribe(44911, recorder.callback("j"));
  c.run();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() == 1; }));
  core.push(qx_test::wire::journal("before"));
  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));

  c.stop(no_wait);
  const std::string prefix = "[quvix::ipn::Client[zorvo]::stop()] ";
  std::vector<std::string> lines{"Stopping IPN client...", "Awaiting WebSocket thread to finish..."};
  if (!no_wait) {
    lines.push_back("Awaiting In Queue thread to finish...");
    lines.push_back("Awaiting Out Queue thread to finish...");
  }
  lines.push_back("IPN client stopped");
  const std::string out = console.text();
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = out.find(prefix + line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found;
  }
  EXPECT_EQ(console.count(prefix), lines.size());

  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() == 0; }));
  EXPECT_EQ(core.snapshot().connections[0].close_code, 1000);
  c.stop(no_wait);  // already stopped: nothing more
  EXPECT_EQ(console.count(prefix), lines.size());
  // Two passes of the supervisor would have come by now.
  EXPECT_FALSE(core.wait_for([](const FakeCore::State& s) { return s.connections.size() > 1; }, 2500ms));
}

INSTANTIATE_TEST_SUITE_P(Modes, StopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "no_wait" : "waiting"; });

TEST_F(ClientTest, RunsAgainAfterStop) {
  Client& c = make_client();
  c.subscribe(44911, recorder.callback("j"));
  c.run();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() == 1; }));
  c.stop(true);
  c.run();
  ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.upgraded() == 2 && s.open() == 1; }));
  core.push(qx_test::wire::journal("again"));
  ASSERT_TRUE(eventually([&] { return recorder.size() == 1; }));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"j:again"}));
}

// The process is at its thread limit when the first attempt begins: the
// attempt is reported, the next pass of the WebSocket thread connects, and
// the client can still be destroyed.
TEST_F(ClientTest, AttemptWhoseThreadCannotStartIsReportedAndTheNextPassConnects) {
  quvix::ipn::test_hooks::failing_io_thread_starts = 1;
  Client& c = make_client();
  c.hook_on_connected_callback([this](Client*) { ++connected; });
  c.run();
  const std::string report = "IPN Client zorvo cannot connect to https://" + endpoint() + "/";
  // The attempt's last line.
  ASSERT_TRUE(eventually([&] { return console.count("IPN Client zorvo is disconnected from " + endpoint()) == 1; }));
  quvix::ipn::test_hooks::failing_io_thread_starts = 0;
  const std::string eagain = std::system_error(EAGAIN, std::generic_category()).what();
  EXPECT_EQ(console.count(eagain), 1u);
  // The ended attempt's lines, as after any other attempt, the "is down" line
  // with the reason (wrapped, so only its first word is looked for).
  EXPECT_EQ(console.count("[WebSocketClient] Connection to WebSocket Server <localhost/:" +
                          std::to_string(core.port()) + "> is down: " + eagain.substr(0, eagain.find(' '))),
            1u)
      << console.text();
  EXPECT_EQ(console.count("IPN Client zorvo is disconnected from " + endpoint()), 1u);
  // In the order of every failed attempt, and nothing of the steps it never took.
  const std::string out = console.text();
  const auto block = out.find("ERROR quvix::ipn::Client::websocket_thread()");
  const auto down = out.find("> is down: ");
  const auto disconnected_line = out.find("IPN Client zorvo is disconnected from ");
  EXPECT_LT(block, down) << out;
  EXPECT_LT(down, disconnected_line) << out;
  EXPECT_EQ(out.substr(0, disconnected_line).find("Resolving hostname"), std::string::npos) << out;

  EXPECT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() == 1; }, 3s)) << console.text();
  EXPECT_TRUE(eventually([&] { return connected == 1; }, 3s));
  EXPECT_EQ(console.count(report), 1u);
  client.reset();
  EXPECT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() == 0; }));
}

// A core that reads nothing once the WebSocket is open and goes on sending:
// the client's writes back up. With the client's own time limits (idle 5 s,
// handshake 10 s), the connection still ends and the next pass reconnects.
class BackedUpCoreTest : public ClientTest {
 protected:
  void SetUp() override {
    FakeCore::Options options;
    options.read_nothing = true;
    backed = std::make_unique<FakeCore>(options);
  }
  // The core first: a client's close would wait the handshake time-out for
  // an answer that a core reading nothing never gives.
  void TearDown() override {
    backed.reset();
    client.reset();
    ClientTest::TearDown();
  }
  Client& run_client() {
    Client& c = make_client("localhost", backed->port());
    c.hook_on_connected_callback([this](Client*) { ++connected; });
    c.hook_on_disconnected_callback([this](Client*) { ++disconnected; });
    c.run();
    return c;
  }
  // Writes that the network's buffers cannot take, once connected.
  void back_up(Client& c) {
    ASSERT_TRUE(eventually([&] { return connected == 1; }));
    c.send(std::string(32u << 20, 'w'));
  }
  std::string backed_endpoint() const { return "localhost:" + std::to_string(backed->port()); }

  std::unique_ptr<FakeCore> backed;
};

// A record every 3 s: never quiet for the whole idle time, but the ping that
// goes after 2.5 s of quiet waits behind the writes and is never answered.
TEST_F(BackedUpCoreTest, PingThatCannotBeWrittenEndsTheConnectionAndTheNextPassReconnects) {
  backed->set_script({Action::repeat(qx_test::wire::journal("[1]"), 3s)});
  Client& c = run_client();
  back_up(c);
  ASSERT_TRUE(backed->wait_for([](const FakeCore::State& s) { return s.upgraded() == 2; }, 12s)) << console.text();
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(console.count("ERROR quvix::ipn::WebSocketClient::on_read()"), 1u);
  EXPECT_GE(console.count("The socket was closed due to a timeout"), 1u);
  EXPECT_EQ(console.count("IPN Client zorvo is disconnected from " + backed_endpoint()), 1u);
}

// The close that stop() asks for cannot start behind the blocked write while
// records keep coming; past the handshake time-out the attempt ends, and the
// client can be destroyed.
TEST_F(BackedUpCoreTest, StopAndDestructionReturnWithinTheHandshakeTimeOut) {
  backed->set_script({Action::repeat(qx_test::wire::journal("[1]"), 1s)});
  Client& c = make_client("localhost", backed->port());
  c.subscribe(44911, recorder.callback("j"));
  c.hook_on_connected_callback([this](Client*) { ++connected; });
  c.run();
  back_up(c);
  // By now the network's buffers are full and the write is blocked.
  ASSERT_TRUE(eventually([&] { return recorder.size() >= 2; }));
  const std::string endpoint = backed_endpoint();
  c.stop(false);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    client.reset();
    destroyed = true;
  });
  const bool in_time = eventually([&] { return destroyed.load(); }, 10s + 3s);
  if (!in_time) backed.reset();  // ends the connection, so the destructor returns
  destroyer.join();
  EXPECT_TRUE(in_time) << console.text();
  EXPECT_EQ(console.count("ERROR quvix::ipn::WebSocketClient::on_close()"), 1u) << console.text();
  EXPECT_EQ(console.count("IPN Client zorvo is disconnected from " + endpoint), 1u);
}

// Every server handshake is answered with a ready message that waits behind
// the last; past the bound the connection ends, and the next connection
// fares the same.
TEST_F(BackedUpCoreTest, HandshakeFloodEndsTheConnectionPastTheBoundAndTheNextPassReconnects) {
  backed->set_script({Action::repeat(SERVER_HANDSHAKE, 0ms)});
  run_client();
  ASSERT_TRUE(backed->wait_for([](const FakeCore::State& s) { return s.upgraded() >= 3; }, 60s)) << console.count("reported verion");
  EXPECT_GE(disconnected, 2);
  EXPECT_GE(console.count("ERROR quvix::ipn::WebSocketClient::on_send()"), 2u);
  EXPECT_GE(console.count("No buffer space available"), 2u);
  EXPECT_EQ(console.count("ERROR quvix::ipn::WebSocketClient::on_read()"), 0u);
}

// Counts the places where standard output shows `needle` and notes the heap
// in use at each, keeping nothing of the output, so that the output itself
// costs no heap. Written under the console's lock, read after the writers.
class HeapAtEachLine : public std::streambuf {
 public:
  static constexpr std::size_t MAX = 64;

  explicit HeapAtEachLine(std::string needle) : needle_(std::move(needle)) {
    std::lock_guard lock(quvix::console::stdout_mtx);
    previous_ = std::cout.rdbuf(this);
  }
  ~HeapAtEachLine() override {
    std::lock_guard lock(quvix::console::stdout_mtx);
    std::cout.rdbuf(previous_);
  }
  HeapAtEachLine(const HeapAtEachLine&) = delete;
  HeapAtEachLine& operator=(const HeapAtEachLine&) = delete;

  std::size_t count() const { return count_; }
  long long heap_at(std::size_t n) const { return heap_[n - 1]; }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) put(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    // The needle has no prefix that recurs inside it, so a mismatch restarts.
    matched_ = c == needle_[matched_] ? matched_ + 1 : (c == needle_[0] ? 1 : 0);
    if (matched_ < needle_.size()) return;
    matched_ = 0;
    const std::size_t n = count_.load();
    if (n < MAX) heap_[n] = qx_test::heap_in_use();
    count_ = n + 1;
  }

  const std::string needle_;
  std::size_t matched_ = 0;
  std::atomic<std::size_t> count_{0};
  std::array<long long, MAX> heap_{};
  std::streambuf* previous_ = nullptr;
};

// The process stays at its thread limit for the first 20 passes: each failed
// attempt frees all it made before the next, so the heap is the same after
// the 20th as after the 5th, and the 21st pass connects.
TEST(ClientAtTheThreadLimit, HoldsFlatHeapAndConnectsAtTheFirstPassWhoseThreadStarts) {
  namespace hooks = quvix::ipn::test_hooks;
  FakeCore core;
  std::atomic<int> connected{0};
  hooks::websocket_pass_interval = 50ms;
  hooks::failing_io_thread_starts = 20;
  {
    HeapAtEachLine reports("ERROR quvix::ipn::Client::websocket_thread()");
    Client c(quvix::application::ZORVO, "zorvo", "localhost", core.port(), "zorvo", "", "");
    c.hook_on_connected_callback([&](Client*) { ++connected; });
    c.run();
    EXPECT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.open() == 1; }, 20s));
    EXPECT_TRUE(eventually([&] { return connected == 1; }));
    c.stop(false);
    EXPECT_EQ(hooks::failing_io_thread_starts, 0);
    ASSERT_EQ(reports.count(), 20u);
    const long long grown = reports.heap_at(20) - reports.heap_at(5);
    EXPECT_LT(grown, 4 * 1024) << "heap grew by " << grown << " bytes over 15 failed passes";
  }
  EXPECT_EQ(core.snapshot().connections.size(), 1u);
  hooks::websocket_pass_interval = 1s;
  hooks::failing_io_thread_starts = 0;
}

}  // namespace
