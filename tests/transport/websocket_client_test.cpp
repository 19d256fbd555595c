// The TLS WebSocket transport against the fake core: address parsing, the TLS
// policy, every way one attempt can end, message hand-over, write order,
// exceptions from the message callback, late handlers of ended attempts and
// the reconnect thread.
#include "ipn/websocket_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "cert_paths.hpp"
#include "common/exception.hpp"
#include "console_capture.hpp"
#include "fake_core.hpp"
#include "heap_in_use.hpp"

namespace {

using namespace std::chrono_literals;
using quvix::ipn::WebSocketClient;
using qx_test::FakeCore;
using Action = FakeCore::Action;

// Every coloured stretch the console writes ends with this ANSI reset, so log_line, block_message
// and the exception-report checks all use it to find where a message stops.
const std::string RESET = "\x1b[0m";
// 16 × 1024 × 1024 = 16,777,216 bytes. The tests treat it as the largest message the client takes:
// a message of exactly this size is delivered, and one byte more ends the attempt.
constexpr std::size_t MIB16 = 16u * 1024u * 1024u;

// A log line's message as the console writes it: bright white, wrapped
// between words at 96 bytes, continuation lines indented by one blank.
std::string log_line(const std::string& message) {
  // Each word is taken together with its trailing blank. When the width check fails, a newline and
  // one blank are put before the word. Then the column restarts at 0 and counts the word with its
  // blank. An empty message skips the loop and gives just the colour code, RESET and a newline.
  std::string out = "\x1b[97m";
  std::size_t column = 0;
  for (std::size_t pos = 0; pos < message.size();) {
    const auto blank = message.find(' ', pos);
    const std::string word = message.substr(pos, blank == std::string::npos ? std::string::npos : blank + 1 - pos);
    pos += word.size();
    // The trailing blank is left out of the width, so a word that ends exactly at column 96 stays
    // on the line. For example, at column 90 the word "abcdef " counts 90 + 6 = 96, which is not
    // over 96, so it stays. The column then becomes 97, so the next word wraps.
    if (column + word.size() - (word.back() == ' ' ? 1 : 0) > 96) {
      out += "\n ";
      column = 0;
    }
    out += word;
    column += word.size();
  }
  return out + RESET + "\n";
}

// The message of the first error block with this title in `out`.
std::optional<std::string> block_message(const std::string& out, const std::string& title) {
  // The title bar is the title with one blank on each side, after the red-background white-text
  // code and before RESET. Only the first bar with this exact title counts.
  const auto at = out.find("\x1b[41;97m " + title + " " + RESET);
  if (at == std::string::npos) return std::nullopt;
  // The message begins after the colon, the newline, two blanks and a RESET that follow the title
  // bar. It runs up to the next RESET that is followed by a newline, or to the end of the text if
  // there is none, because find then gives npos.
  const std::string lead = ":\n  " + RESET;
  auto start = out.find(lead, at);
  if (start == std::string::npos) return std::nullopt;
  start += lead.size();
  return out.substr(start, out.find(RESET + "\n", start) - start);
}

// This polls for states that no callback announces, such as is_ready() turning true after the
// close callback. The condition is checked before each deadline check, so a condition that holds
// at the deadline still counts. Polling happens every 1 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the client's three callbacks reported, in order.
struct Events {
  // Guards every field below. record and wait both take it, so a test thread reads the vectors
  // only under this lock or after a wait has returned.
  std::mutex mtx;
  // Notified after each record, once the lock is released, so that waiters wake and check their
  // condition again.
  std::condition_variable cv;
  int opens = 0;
  std::vector<std::string> messages;
  std::vector<std::string> closes;
  std::vector<std::size_t> output_at_close;  // console bytes written when each close callback ran
  std::function<void(WebSocketClient*, const std::string&)> on_message;  // runs before recording

  // Replaces all three callbacks of the client. It must run before connect() so that no event is
  // missed. `capture` is read from the client's thread, so it must outlive the client.
  void attach(WebSocketClient& client, const qx_test::ConsoleCapture& capture) {
    client.on_open_callback = [this](WebSocketClient*) { record([](Events& e) { ++e.opens; }); };
    client.on_message_callback = [this](WebSocketClient* c, const std::string& m) {
      if (on_message) on_message(c, m);
      record([&](Events& e) { e.messages.push_back(m); });
    };
    client.on_close_callback = [this, &capture](WebSocketClient*, const std::string& reason) {
      // The capture size is read before the events lock is taken, so the capture's lock and this
      // lock are never held together. The recorded size lets tests check that the "is down" line
      // was fully written before the callback ran.
      const std::size_t written = capture.text().size();
      record([&](Events& e) {
        e.closes.push_back(reason);
        e.output_at_close.push_back(written);
      });
    };
  }
  // The change runs under the lock and the notify comes after it, so a woken waiter can take the
  // lock at once.
  void record(const std::function<void(Events&)>& change) {
    {
      std::scoped_lock lock(mtx);
      change(*this);
    }
    cv.notify_all();
  }
  // The condition is checked under mtx each time the thread wakes. The result is false only if the
  // timeout runs out with the condition still false, so the default gives 10 s.
  bool wait(const std::function<bool(const Events&)>& condition, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mtx);
    return cv.wait_for(lock, timeout, [&] { return condition(*this); });
  }
  // Uses at least n rather than exactly n, so an extra event that comes in before the wait still
  // lets it succeed.
  bool wait_opens(int n) {
    return wait([n](const Events& e) { return e.opens >= n; });
  }
  bool wait_closes(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return wait([n](const Events& e) { return e.closes.size() >= n; }, timeout);
  }
  bool wait_messages(std::size_t n) {
    return wait([n](const Events& e) { return e.messages.size() >= n; });
  }
};

// These are shorter than the defaults that the Defaults test checks (10 s, 10 s, 10 s and 5 s).
// Any stalled step therefore ends well inside the tests' 10 s waits.
WebSocketClient::Timeouts fast_timeouts() {
  WebSocketClient::Timeouts t;
  t.connect = 3s;
  t.tls_handshake = 3s;
  t.handshake = 3s;  // a declined upgrade ends the attempt only when this has run out
  // With a 1 s idle limit, a ping goes out after 500 ms of quiet, as the keep-alive tests count
  // on.
  t.idle = 1s;
  return t;
}

// Each test gets a new capture, one set of events, and at most one fake core and one client, each
// made on demand.
class Transport : public ::testing::Test {
 protected:
  // Timeouts and callbacks are set before the caller can call connect(). Any earlier client is
  // destroyed only after this one is made, when the unique_ptr is assigned.
  WebSocketClient& make_client(const std::string& address) {
    client = std::make_unique<WebSocketClient>(address);
    client->timeouts = fast_timeouts();
    events.attach(*client, capture);
    return *client;
  }
  // The script is set before any client exists, so the first connection already sees it.
  FakeCore& make_core(FakeCore::Script script = {}, FakeCore::Options options = {}) {
    core = std::make_unique<FakeCore>(options);
    core->set_script(std::move(script));
    return *core;
  }
  // The host and path come first and the port follows the colon, so host "localhost", path "/" and
  // port "45045" print as "<localhost/:45045>". An empty reason is printed as "Normally closed".
  std::string down_line(const std::string& reason) const {
    return log_line("[WebSocketClient] Connection to WebSocket Server <" + client->get_host() + client->get_path() +
                    ":" + client->get_port() + "> is down: " + (reason.empty() ? "Normally closed" : reason));
  }
  // A copy of everything written so far. Later writes do not change the returned string.
  std::string out() const { return capture.text(); }

  // Declared first so that it is removed last, after every writer has ended.
  qx_test::ConsoleCapture capture;
  // Members are destroyed in reverse order, so the client goes first. This stops its thread before
  // the core it talks to and the events and capture its callbacks use are removed.
  Events events;
  // Made by make_core. It stays null in tests that never call it, such as those aimed at a closed
  // port.
  std::unique_ptr<FakeCore> core;
  // Declared last, so it is destroyed first.
  std::unique_ptr<WebSocketClient> client;
};

// ---------------------------------------------------------------- address

struct AddressCase {
  // The text given to the constructor. The other three fields are what the getters must return for
  // it.
  const char* url;
  const char* host;
  const char* path;
  const char* port;
};

// Makes gtest name a failing case by its URL rather than by its raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class Address : public ::testing::TestWithParam<AddressCase> {};

// Only the constructor's parsing is tested. Nothing connects, so no console capture is needed.
TEST_P(Address, SplitsIntoHostPathAndPort) {
  const AddressCase& c = GetParam();
  WebSocketClient client(c.url);
  EXPECT_EQ(client.get_host(), c.host);
  EXPECT_EQ(client.get_path(), c.path);
  EXPECT_EQ(client.get_port(), c.port);
}

// The rows show these rules. A missing or empty port gives "443". A numeric IPv4 or IPv6 host
// gives an empty host. The query and fragment are dropped from the path. Percent-escapes stay as
// written. Text with no scheme or authority becomes the whole path.
INSTANTIATE_TEST_SUITE_P(
    Urls, Address,
    ::testing::Values(AddressCase{"", "", "", "443"},
                      AddressCase{"https://core.example:45045/", "core.example", "/", "45045"},
                      AddressCase{"https://core.example/", "core.example", "/", "443"},
                      AddressCase{"https://core.example:/", "core.example", "/", "443"},
                      AddressCase{"https://127.0.0.1:45045/", "", "/", "45045"},
                      AddressCase{"https://[::1]:45045/", "", "/", "45045"},
                      AddressCase{"https://core.example:45045/ipn?x=1#top", "core.example", "/ipn", "45045"},
                      AddressCase{"wss://c%6Fre.example/a%20b", "c%6Fre.example", "/a%20b", "443"},
                      AddressCase{"no/authority", "", "no/authority", "443"}));

// A blank inside the host makes parsing throw. After the failed set_server_address, the host, path
// and port all keep the values from the last good URL.
TEST(AddressChange, ReplacesAllThreeAndKeepsThemWhenTheUrlDoesNotParse) {
  WebSocketClient client("https://first.example:1000/a");
  client.set_server_address("https://second.example/");
  EXPECT_EQ(client.get_host(), "second.example");
  EXPECT_EQ(client.get_port(), "443");  // a URL without a port sets it back
  EXPECT_THROW(client.set_server_address("https://a b:5/x"), std::runtime_error);
  EXPECT_EQ(client.get_host(), "second.example");
  EXPECT_EQ(client.get_path(), "/");
  EXPECT_EQ(client.get_port(), "443");
  EXPECT_THROW(WebSocketClient("https://a b/"), std::runtime_error);
}

// The capture is local here because this test has no fixture. It proves that the disconnect on a
// new object writes nothing.
TEST(Defaults, NewObjectIsDisconnectedWithTheUsualTimeLimits) {
  qx_test::ConsoleCapture capture;
  WebSocketClient client("");
  EXPECT_EQ(client.get_state(), WebSocketClient::DISCONNECTED);
  EXPECT_TRUE(client.is_disconnected());
  EXPECT_TRUE(client.is_ready());
  EXPECT_TRUE(client.verbose);
  EXPECT_EQ(client.timeouts.connect, 10s);
  EXPECT_EQ(client.timeouts.tls_handshake, 10s);
  EXPECT_EQ(client.timeouts.handshake, 10s);
  EXPECT_EQ(client.timeouts.idle, 5s);

  client.disconnect("ignored");  // nothing to disconnect: nothing recorded, nothing written
  EXPECT_EQ(client.get_reason(), "");
  EXPECT_EQ(client.get_state(), WebSocketClient::DISCONNECTED);
  EXPECT_EQ(capture.text(), "");
}

// ---------------------------------------------------------------- a good server

TEST_F(Transport, OpensAndHandsOverEveryMessageByteForByteInOrder) {
  // A NUL byte and 0xff check that binary frames come through unchanged and are not cut off at the
  // first zero byte.
  const std::string binary("\x00\x01\xff", 3);
  // A protocol handshake text from the wire helper. It travels as an ordinary text frame, so it
  // must reach the callback unchanged, like the others.
  const std::string ipn = qx_test::wire::handshake({"3", "core", "24.01.01.1200", "", ""});
  // Four frames in this order: a text, a binary, an empty text and the handshake text. The empty
  // text checks that a zero-length message is still delivered.
  make_core({Action::text("first"), Action::binary(binary), Action::text(""), Action::text(ipn)});
  WebSocketClient& c = make_client(core->address());
  // Replaces the on_open callback that attach set, so it records the open itself. It then sends
  // from inside the callback, which the core must receive.
  c.on_open_callback = [this](WebSocketClient* self) {
    events.record([](Events& e) { ++e.opens; });
    self->send("sent from the open callback");
  };
  c.send("before connect");  // not open: dropped
  c.connect();
  c.connect();  // already connecting or open: nothing happens

  // All four messages must arrive before any check, since the vector is compared as a whole and in
  // order.
  ASSERT_TRUE(events.wait_messages(4));
  EXPECT_EQ(events.messages, (std::vector<std::string>{"first", binary, "", ipn}));
  EXPECT_EQ(events.opens, 1);
  EXPECT_EQ(c.get_state(), WebSocketClient::OPEN);
  // Waits until the core holds exactly the one text sent from the open callback. The earlier
  // "before connect" send must not show up.
  ASSERT_TRUE(core->wait_for([](const FakeCore::State& s) { return s.received.size() == 1; }));

  const FakeCore::State seen = core->snapshot();
  ASSERT_EQ(seen.connections.size(), 1u);
  const std::string port = std::to_string(core->port());
  // The client sends "localhost" as the TLS server name and uses TLS 1.3. Its HTTP Host header
  // carries the port, and the request target is the URL's path.
  EXPECT_EQ(seen.connections[0].server_name, "localhost");
  EXPECT_EQ(seen.connections[0].tls_version, TLS1_3_VERSION);
  EXPECT_EQ(seen.connections[0].host, "localhost:" + port);
  EXPECT_EQ(seen.connections[0].target, "/");
  EXPECT_EQ(seen.received[0].text, "sent from the open callback");
  EXPECT_FALSE(seen.received[0].binary);

  // The chain's log lines, in protocol order.
  const std::string text = out();
  std::size_t at = 0;
  const std::vector<std::string> chain = {
      "[WebSocketClient] Connect procedure initiated",
      "[WebSocketClient] Connecting to WebSocket Server <localhost:" + port + "/>...",
      "[WebSocketClient] Resolving hostname...",
      "[WebSocketClient] Hostname resolved",
      "[WebSocketClient] Connecting to server...",
      "[WebSocketClient] Connected to server",
      "[WebSocketClient] Performing SSL handshake...",
      "[WebSocketClient] SSL Handshake is done",
      "[WebSocketClient] Performing WebSocket handshake...",
      "[WebSocketClient] Connection to WebSocket Server <localhost/> at port <" + port + "> established successfully"};
  // Each line is searched from where the previous one was found, so the lines must appear in this
  // order, though other output may come between them.
  for (const std::string& line : chain) {
    at = text.find(log_line(line), at);
    ASSERT_NE(at, std::string::npos) << line;
  }
  // No error block or error line was written during a clean run.
  EXPECT_EQ(text.find("ERROR"), std::string::npos);
}

TEST_F(Transport, MessageOfExactlySixteenMebibytesIsDelivered) {
  // One text frame of exactly 16 MiB, all 'y', sent as soon as the connection opens.
  make_core({Action::text(std::string(MIB16, 'y'))});
  make_client(core->address()).timeouts.idle = 5s;  // a slow (sanitized) build takes its time over 16 MiB
  client->connect();
  ASSERT_TRUE(events.wait_messages(1));
  EXPECT_EQ(events.messages[0].size(), MIB16);
  EXPECT_EQ(client->get_state(), WebSocketClient::OPEN);
}

TEST_F(Transport, ServerThatAnswersPingsIsNeverCutOff) {
  make_core();
  make_client(core->address()).connect();  // idle time-out 1 s: a ping after 500 ms of quiet
  // Three pings need at least about 1.5 s of quiet at 500 ms each, which is longer than the 1 s
  // idle limit. The connection stays up because each pong counts as activity.
  ASSERT_TRUE(core->wait_for([](const FakeCore::State& s) { return s.pings >= 3; }));
  EXPECT_EQ(client->get_state(), WebSocketClient::OPEN);
  std::scoped_lock lock(events.mtx);
  EXPECT_TRUE(events.closes.empty());
}

TEST_F(Transport, WritesGoOutInOrderFromSeveralThreadsWhileReadsGoOn) {
  make_core();
  make_client(core->address()).connect();
  ASSERT_TRUE(events.wait_opens(1));
  constexpr int N = 300;
  // The length is i × 7 mod 3000, so it ranges from 0 to 2999 dots and frames of many sizes
  // interleave. The tag and index prefix name each frame: tag 'a' with i = 5 gives "a5:" followed
  // by 35 dots.
  auto body = [](char tag, int i) { return std::string(1, tag) + std::to_string(i) + ":" + std::string(i * 7 % 3000, '.'); };
  auto sender = [&](char tag) {
    for (int i = 0; i < N; ++i) client->send(body(tag, i));
  };
  std::thread a(sender, 'a');
  std::thread b(sender, 'b');
  // The server pushes while both senders are running, so reads and writes overlap on the same
  // stream.
  for (int i = 0; i < 50; ++i) core->push("server " + std::to_string(i));
  a.join();
  b.join();

  ASSERT_TRUE(core->wait_for([](const FakeCore::State& s) { return s.received.size() == 2 * N; }));
  ASSERT_TRUE(events.wait_messages(50));
  int next_a = 0, next_b = 0;
  // The two threads' frames may interleave in any way, but each tag keeps its own counter. Each
  // tag's frames must therefore arrive as 0, 1, …, N−1 with unchanged bodies.
  for (const std::string& text : core->texts()) {
    int& next = text[0] == 'a' ? next_a : next_b;
    ASSERT_EQ(text, body(text[0], next)) << "out of order or changed";
    ++next;
  }
  EXPECT_EQ(next_a, N);
  EXPECT_EQ(next_b, N);
  // The 50 pushed messages reach the callback in the order the core sent them.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events.messages[i], "server " + std::to_string(i));
}

// ---------------------------------------------------------------- TLS policy

struct TlsCase {
  const char* name;
  // The certificate the core presents and whether the core limits itself to TLS 1.2.
  FakeCore::Options options;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsRefusal : public Transport, public ::testing::WithParamInterface<TlsCase> {};

// In every case the TLS handshake fails, so no WebSocket upgrade happens and the on_ssl_handshake
// error block holds the same text as the recorded reason.
TEST_P(TlsRefusal, FailsTheTlsHandshakeAndNeverOpens) {
  make_core({}, GetParam().options);
  make_client(core->address()).connect();
  ASSERT_TRUE(events.wait_closes(1));
  // is_ready() can become true only after the close callback has run, so the test polls for it
  // before checking the final state.
  ASSERT_TRUE(eventually([this] { return client->is_ready(); }));
  const std::string reason = events.closes[0];
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::on_ssl_handshake()"), reason);
  EXPECT_EQ(events.opens, 0);
  EXPECT_EQ(core->snapshot().upgraded(), 0u);
  EXPECT_EQ(client->get_state(), WebSocketClient::DISCONNECTED);
  EXPECT_NE(out().find(down_line(reason)), std::string::npos);
}

// The rows are a certificate for another name, a self-signed certificate, and a server with the
// right certificate that offers only TLS 1.2. The client must refuse each one.
INSTANTIATE_TEST_SUITE_P(
    Servers, TlsRefusal,
    ::testing::Values(TlsCase{"CertificateForAnotherName", {FakeCore::Certificate::othername, false}},
                      TlsCase{"SelfSignedCertificate", {FakeCore::Certificate::selfsigned, false}},
                      TlsCase{"OnlyTls12", {FakeCore::Certificate::localhost, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the trust store

// Each test here makes the process's first load of the trust store (ctest runs
// every test in a process of its own), with a bundle file not there yet.
class TrustStore : public Transport {
 protected:
  // mkdtemp turns the XXXXXX into a new unique folder. SSL_CERT_FILE then names a bundle inside it
  // that does not exist yet, so the first load of the trust store finds nothing in the file.
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "qx-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder = name;
    ::setenv("SSL_CERT_FILE", (folder / "bundle.pem").c_str(), 1);
  }
  // Removal errors are ignored so that a failed cleanup cannot fail a test that passed.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // Counts every report with the store's error title. The search restarts one byte after each
  // match, so each report counts once.
  std::size_t reports() const {
    const std::string all = out();
    std::size_t n = 0;
    for (auto at = all.find(TITLE); at != std::string::npos; at = all.find(TITLE, at + 1)) ++n;
    return n;
  }
  // One attempt with a new connection object (a new TLS context); whether it opened.
  bool attempt_opens() {
    // The first wait's condition is always true, so it returns at once. It serves only to read the
    // current counts under the events lock.
    int opens = 0;
    std::size_t closes = 0;
    events.wait([&](const Events& e) {
      opens = e.opens;
      closes = e.closes.size();
      return true;
    });
    make_client(core->address()).connect();
    bool opened = false;
    // Then it waits until this attempt adds either an open or a close, whichever comes first.
    events.wait([&](const Events& e) {
      opened = e.opens > opens;
      return opened || e.closes.size() > closes;
    });
    // Destroying the client here means the next call makes a new object, and so a new TLS context.
    client.reset();
    return opened;
  }

  static constexpr const char* TITLE = "ERROR quvix::tls::use_system_trust_store()";
  std::filesystem::path folder;
};

TEST_F(TrustStore, ALoadThatTrustsNothingIsReportedAndTheNextContextLoadsAgain) {
  ::setenv("SSL_CERT_DIR", (folder / "no-such-folder").c_str(), 1);
  make_core();
  // With no bundle and no folder the store trusts nothing. The attempt fails and writes exactly
  // one report.
  EXPECT_FALSE(attempt_opens()) << out();
  EXPECT_EQ(reports(), 1u) << out();

  // The test CA now appears as the bundle. A new context must read it again rather than reuse the
  // earlier empty result.
  std::filesystem::copy_file(qx_test::CA_CERT, folder / "bundle.pem");
  EXPECT_TRUE(attempt_opens()) << out();
  EXPECT_EQ(reports(), 1u) << "a load that found the bundle is no failure";
}

// The same object, so the same TLS context: its next attempt loads again
// and connects once the bundle is there.
TEST_F(TrustStore, AConnectionObjectWhoseLoadTrustedNothingLoadsAgainAtItsNextAttempt) {
  ::setenv("SSL_CERT_DIR", (folder / "no-such-folder").c_str(), 1);
  make_core();
  WebSocketClient& ws = make_client(core->address());
  // Same object as later: the first attempt fails with one report, and is_ready is awaited so the
  // second connect() is accepted.
  ws.connect();
  ASSERT_TRUE(events.wait_closes(1)) << out();
  ASSERT_TRUE(eventually([&] { return ws.is_ready(); }));
  EXPECT_EQ(events.opens, 0);
  EXPECT_EQ(reports(), 1u) << out();

  std::filesystem::copy_file(qx_test::CA_CERT, folder / "bundle.pem");
  ws.connect();
  // Waits for whichever comes first, the first open or a second close, so a failure ends the wait
  // at once instead of running out the timeout.
  EXPECT_TRUE(events.wait([](const Events& e) { return e.opens == 1 || e.closes.size() == 2; }));
  EXPECT_EQ(events.opens, 1) << out();
  // The second attempt loaded the store again, and that successful load added no report.
  EXPECT_EQ(reports(), 1u) << out();
}

// A hashed folder is looked in at every verification: a store with an empty
// bundle but a folder is kept, and finds a certificate added there later.
TEST_F(TrustStore, AnEmptyBundleBesideAFolderIsKeptAndTheFolderIsLookedIn) {
  // An empty hashed folder next to a bundle file that does not exist.
  const std::filesystem::path certs = folder / "certs";
  std::filesystem::create_directory(certs);
  ::setenv("SSL_CERT_DIR", certs.c_str(), 1);
  make_core();
  // Nothing in the folder yet, so the attempt fails. A folder that is there still keeps the store
  // from being reported.
  EXPECT_FALSE(attempt_opens()) << out();

  FILE* pem = std::fopen(qx_test::CA_CERT, "r");
  ASSERT_NE(pem, nullptr);
  X509* ca = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(ca, nullptr);
  char hashed[16];
  // OpenSSL looks up a CA in a hashed folder by file name: the subject name hash in eight hex
  // digits, then ".0". The buffer holds those eleven characters and the NUL.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::copy_file(qx_test::CA_CERT, certs / hashed);
  EXPECT_TRUE(attempt_opens()) << out();
  // The store kept the folder, and the folder was searched again at verification time. No attempt
  // in this test was reported as a trust failure.
  EXPECT_EQ(reports(), 0u) << out();
}

// ---------------------------------------------------------------- how an attempt ends

enum class Target { core, refused_port, unresolvable_name, address_literal, long_name, no_tls_answer };

struct EndCase {
  const char* name;
  // Which kind of server address the test builds before connecting.
  Target target;
  // Frames and actions the fake core carries out once the upgrade is done. It is used only for
  // targets that make a core.
  FakeCore::Script script;
  std::optional<std::string> disconnect_when_open;  // the argument of disconnect, once open
  const char* title;                                // the one error block, or none
  const char* line;                                 // a log line that must be written, or none
  std::function<std::vector<std::string>()> reasons;  // the reason is one of these
  bool opens;
  // In place of the fixture's limits. Where a row sets them far beyond the
  // test's wait, the attempt must end without waiting for them.
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds handshake{0};
};

// The client records an error code's message text as the reason, so the expected reasons are built
// the same way.
std::string text_of(boost::system::error_code ec) { return ec.message(); }

// Packs an OpenSSL SSL-library reason, with function 0, into asio's SSL error category. Its
// message is the text a TLS failure with that reason gives.
std::string ssl_text(int reason_code) {
  return boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason_code)),
                                   boost::asio::error::get_ssl_category())
      .message();
}

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class AttemptEnd : public Transport, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AttemptEnd, ReportsAndRecordsTheReason) {
  const EndCase& c = GetParam();
  // Only hosts the sockets made below. It is never run, so no handler ever fires on it.
  boost::asio::io_context raw;
  boost::asio::ip::tcp::acceptor listener(raw);  // listens, never accepts: the kernel completes TCP only
  std::string address;
  switch (c.target) {
    case Target::core:
      address = make_core(c.script).address();
      break;
    case Target::refused_port: {
      // Binding to port 0 gets a free port from the kernel. That port is then closed, so a
      // connection to it is refused.
      boost::asio::ip::tcp::acceptor closed(raw, {boost::asio::ip::make_address("127.0.0.1"), 0});
      address = "https://localhost:" + std::to_string(closed.local_endpoint().port()) + "/";
      break;  // closed again here, so the port refuses
    }
    case Target::unresolvable_name:
      // A label over 63 bytes: the resolver refuses it without asking any server.
      address = "https://" + std::string(64, 'a') + ".invalid:443/";
      break;
    case Target::address_literal:
      address = make_core(c.script).address();
      // "localhost" is 9 bytes. Replacing it with an IP literal leaves the client with no host
      // name to send as the TLS server name.
      address.replace(address.find("localhost"), 9, "127.0.0.1");
      break;
    case Target::long_name:
      address = make_core(c.script).address();
      // 253 'a's plus ".io" make a 256-byte host name, one byte past the 255-byte limit, which the
      // TLS layer rejects as a server name.
      address.replace(address.find("localhost"), 9, std::string(253, 'a') + ".io");
      break;
    case Target::no_tls_answer:
      // Listening without accepting lets TCP connect through the kernel's backlog while nobody
      // ever answers the TLS handshake.
      listener.open(boost::asio::ip::tcp::v4());
      listener.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
      listener.listen();
      address = "https://localhost:" + std::to_string(listener.local_endpoint().port()) + "/";
      break;
  }
  WebSocketClient& ws = make_client(address);
  // The unanswered handshake would otherwise wait the fixture's 3 s. At 300 ms, the timeout row
  // ends quickly.
  if (c.target == Target::no_tls_answer) ws.timeouts.tls_handshake = 300ms;
  // A zero in the row means the fixture's limit is kept.
  if (c.idle != 0ms) ws.timeouts.idle = c.idle;
  if (c.handshake != 0ms) ws.timeouts.handshake = c.handshake;
  ws.connect();
  // A row that ends by the client's own disconnect first needs the connection to be open.
  if (c.disconnect_when_open) {
    ASSERT_TRUE(events.wait_opens(1));
    ws.disconnect(*c.disconnect_when_open);
  }

  ASSERT_TRUE(events.wait_closes(1)) << out();
  // The object becomes ready for connect again only after the close callback, so the test polls
  // before checking state.
  ASSERT_TRUE(eventually([&] { return ws.is_ready(); }));
  const std::string reason = events.closes[0];
  EXPECT_THAT(c.reasons(), ::testing::Contains(reason));
  const std::string text = out();
  EXPECT_EQ(ws.get_reason(), reason);
  EXPECT_EQ(ws.get_state(), WebSocketClient::DISCONNECTED);
  EXPECT_EQ(events.opens, c.opens ? 1 : 0);
  if (c.title) {
    EXPECT_EQ(block_message(text, c.title), reason);
    // If the first and last red title bars are at the same place, exactly one error block was
    // written.
    EXPECT_EQ(text.find("\x1b[41;97m "), text.rfind("\x1b[41;97m ")) << "one error block only:\n" << text;
  } else {
    // Rows without a title must write no error text at all. A clean close logs only ordinary
    // lines.
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  }
  if (c.line) {
    EXPECT_NE(text.find(log_line(c.line)), std::string::npos) << text;
  }
  const auto down = text.find(down_line(reason));
  ASSERT_NE(down, std::string::npos) << text;
  // The "is down" line is complete in the capture before the close callback reads the capture's
  // size.
  EXPECT_LE(down + down_line(reason).size(), events.output_at_close[0]) << "the close callback comes after the line";
  if (c.disconnect_when_open) {
    // The core's close code stays negative until it has recorded the client's close frame. The
    // code must then be 1000, the WebSocket code for a normal closure.
    ASSERT_TRUE(core->wait_for([](const FakeCore::State& s) { return s.connections[0].close_code >= 0; }));
    EXPECT_EQ(core->snapshot().connections[0].close_code, 1000);
  }
}

// A protocol violation fails the stream with a close frame and a TLS close
// notify; when the server's answering close frame comes in after that notify,
// the read ends with the TLS layer's text rather than the violation's.
std::vector<std::string> violation(boost::system::error_code ec) {
  // Either text can come first, depending on how the server's close frame races the TLS close
  // notify, so both are accepted.
  return {ec.message(), ssl_text(SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY)};
}

// The trailing fields are opens, then idle, then handshake. A 60 s value is far past the test's 10
// s wait, so those rows must end through their own event. SilentServer keeps the 1 s idle limit,
// which ends it.
INSTANTIATE_TEST_SUITE_P(
    Rows, AttemptEnd,
    ::testing::Values(
        EndCase{"RefusedPort", Target::refused_port, {}, {}, "ERROR quvix::ipn::WebSocketClient::on_connect()", nullptr,
                [] { return std::vector<std::string>{text_of(boost::asio::error::connection_refused)}; }, false},
        EndCase{"UnresolvableName", Target::unresolvable_name, {}, {}, "ERROR quvix::ipn::WebSocketClient::on_resolve()",
                nullptr, [] { return std::vector<std::string>{text_of(boost::asio::error::host_not_found)}; }, false},
        EndCase{"AddressLiteralGivesNoServerName", Target::address_literal, {}, {},
                "ERROR quvix::ipn::WebSocketClient::run()", nullptr,
                [] { return std::vector<std::string>{ssl_text(SSL_R_SSL3_EXT_INVALID_SERVERNAME)}; }, false},
        EndCase{"HostNameOver255Bytes", Target::long_name, {}, {}, "ERROR quvix::ipn::WebSocketClient::run()", nullptr,
                [] { return std::vector<std::string>{ssl_text(SSL_R_SSL3_EXT_INVALID_SERVERNAME)}; }, false},
        EndCase{"TlsHandshakeUnanswered", Target::no_tls_answer, {}, {},
                "ERROR quvix::ipn::WebSocketClient::on_ssl_handshake()", nullptr,
                [] { return std::vector<std::string>{text_of(boost::beast::error::timeout)}; }, false},
        EndCase{"UpgradeDeclined", Target::core, {Action::decline(403)}, {},
                "ERROR quvix::ipn::WebSocketClient::on_websocket_handshake()", nullptr,
                [] { return std::vector<std::string>{text_of(boost::beast::websocket::error::upgrade_declined)}; }, false,
                0ms, 60s},
        EndCase{"NormalCloseByServer", Target::core, {Action::close()}, {}, nullptr,
                "[WebSocketClient] Reading failed: connection is normally closed by server",
                [] { return std::vector<std::string>{std::string("Normally closed by server")}; }, true, 60s},
        EndCase{"TcpDrop", Target::core, {Action::drop()}, {}, "ERROR quvix::ipn::WebSocketClient::on_read()", nullptr,
                [] { return std::vector<std::string>{text_of(boost::asio::ssl::error::stream_truncated)}; }, true, 60s},
        EndCase{"SilentServer", Target::core, {Action::silence()}, {}, "ERROR quvix::ipn::WebSocketClient::on_read()",
                nullptr, [] { return std::vector<std::string>{text_of(boost::beast::error::timeout)}; }, true},
        EndCase{"MessageOverSixteenMebibytes", Target::core, {Action::text(std::string(MIB16 + 1, 'x'))}, {},
                "ERROR quvix::ipn::WebSocketClient::on_read()", nullptr,
                [] { return violation(boost::beast::websocket::error::message_too_big); }, true, 60s},
        EndCase{"TextThatIsNotUtf8", Target::core, {Action::text("ok \xc3\x28")}, {},
                "ERROR quvix::ipn::WebSocketClient::on_read()", nullptr,
                [] { return violation(boost::beast::websocket::error::bad_frame_payload); }, true, 60s},
        EndCase{"DisconnectAsked", Target::core, {}, std::string(), nullptr,
                "[WebSocketClient] WebSocket connection is closed gracefully",
                [] { return std::vector<std::string>{std::string("Normally closed by client")}; }, true},
        EndCase{"DisconnectAskedWithAReason", Target::core, {}, std::string("Client is stopping"), nullptr,
                "[WebSocketClient] WebSocket connection is closed gracefully",
                [] { return std::vector<std::string>{std::string("Client is stopping")}; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transport, DisconnectWhileConnectingLetsTheConnectionOpenAndStayOpen) {
  FakeCore::Options slow;
  // The core delays the upgrade by half a second, so the disconnect below lands while the attempt
  // is still connecting.
  slow.upgrade_delay = 500ms;
  make_core({}, slow);
  WebSocketClient& ws = make_client(core->address());
  ws.connect();
  ws.disconnect("Client is stopping");
  // The state changes at once, but the attempt in progress is not stopped.
  EXPECT_EQ(ws.get_state(), WebSocketClient::DISCONNECTING);
  EXPECT_EQ(core->snapshot().upgraded(), 0u) << "the disconnect came while connecting";

  // The upgrade still completes, and the reason given to disconnect stays recorded while the
  // connection is open.
  ASSERT_TRUE(events.wait_opens(1));
  EXPECT_EQ(ws.get_state(), WebSocketClient::OPEN);
  EXPECT_EQ(ws.get_reason(), "Client is stopping");

  // A close by the server now finds a reason already recorded: an error
  // block, and the reason stays.
  core->act(Action::close());
  ASSERT_TRUE(events.wait_closes(1));
  EXPECT_EQ(events.closes[0], "Client is stopping");
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::on_read()"),
            text_of(boost::beast::websocket::error::closed));
  // The server's close is reported as an on_read error block instead of the usual "Reading failed"
  // log line, because a reason was already recorded.
  EXPECT_EQ(out().find("Reading failed"), std::string::npos);
}

TEST_F(Transport, QuietObjectWritesErrorBlocksButNoLogLines) {
  boost::asio::io_context raw;
  std::string address;
  {
    // The acceptor is closed at the end of this block, so the port refuses connections by the time
    // connect() runs.
    boost::asio::ip::tcp::acceptor closed(raw, {boost::asio::ip::make_address("127.0.0.1"), 0});
    address = "https://localhost:" + std::to_string(closed.local_endpoint().port()) + "/";
  }
  WebSocketClient& ws = make_client(address);
  // Turns off the ordinary log lines only. Error blocks are still written, as the two checks below
  // show.
  ws.verbose = false;
  ws.connect();
  ASSERT_TRUE(events.wait_closes(1));
  ASSERT_TRUE(eventually([&] { return ws.is_ready(); }));
  EXPECT_EQ(events.closes[0], text_of(boost::asio::error::connection_refused));
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::on_connect()"), events.closes[0]);
  // None of the lines tagged "[WebSocketClient]" appear, including the "is down" line.
  EXPECT_EQ(out().find("[WebSocketClient]"), std::string::npos) << out();
}

// ---------------------------------------------------------------- a server that reads nothing

// The server stops reading once the WebSocket is open and goes on sending:
// the client's writes back up behind the first big one, which stays in
// flight. Every time limit still holds.
class BackedUp : public Transport {
 protected:
  // The core reads nothing after the upgrade, so the 32 MiB write (32 × 2^20 bytes) cannot finish
  // and every later write queues behind it.
  WebSocketClient& open_backed_up(FakeCore::Script script) {
    FakeCore::Options options;
    options.read_nothing = true;
    make_core(std::move(script), options);
    WebSocketClient& ws = make_client(core->address());
    ws.connect();
    // EXPECT rather than ASSERT, because this helper returns a reference and ASSERT needs a
    // function that returns void.
    EXPECT_TRUE(events.wait_opens(1)) << out();
    // Far more than the network's buffers take.
    ws.send(std::make_shared<const std::string>(32u << 20, 'w'));
    return ws;
  }
  // Counts every red title bar in the capture, so a test can demand exactly one error block.
  std::size_t blocks() const {
    const std::string text = out();
    std::size_t n = 0;
    for (auto at = text.find("\x1b[41;97m "); at != std::string::npos; at = text.find("\x1b[41;97m ", at + 1)) ++n;
    return n;
  }
};

struct KeepAliveCase {
  const char* name;
  FakeCore::Script script;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class BackedUpKeepAlive : public BackedUp, public ::testing::WithParamInterface<KeepAliveCase> {};

// Idle time-out 1 s: the ping goes after 500 ms of quiet and cannot be
// written; what the server sends after it does not answer it.
TEST_P(BackedUpKeepAlive, PingThatCannotBeWrittenInTimeEndsTheConnection) {
  WebSocketClient& ws = open_backed_up(GetParam().script);
  const auto opened = std::chrono::steady_clock::now();
  // Waits at most 5 s. The close should come about 1 s after the ping went out unanswered.
  ASSERT_TRUE(events.wait_closes(1, 5s)) << out();
  // The attempt must end within 2.5 s of opening: 500 ms of quiet before the ping, then the idle
  // limit while the ping cannot be written.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 2500ms);
  EXPECT_EQ(events.closes[0], text_of(boost::beast::error::timeout));
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::on_read()"), events.closes[0]);
  EXPECT_EQ(blocks(), 1u) << out();
  // Messages the server sent after the ping were still read and delivered, so reading went on
  // while the write was stuck.
  EXPECT_TRUE(events.wait_messages(1)) << "the server went on sending";
  ASSERT_TRUE(eventually([&] { return ws.is_ready(); }));
  // The connector is usable again after a keep-alive failure, and the new connection opens.
  ws.connect();
  EXPECT_TRUE(events.wait_opens(2)) << out();
}

// Messages every 600 ms keep reading busy without answering the ping. The second schedule sends
// one message 700 ms in, then nothing.
INSTANTIATE_TEST_SUITE_P(
    Schedules, BackedUpKeepAlive,
    ::testing::Values(KeepAliveCase{"MessageEvery600ms", {Action::repeat("tick", 600ms)}},
                      KeepAliveCase{"OneMessageAfterThePingThenNothing", {Action::pause(700ms), Action::text("late")}}),
    [](const auto& info) { return std::string(info.param.name); });

// The closing handshake cannot start behind the blocked write; the server's
// messages (every 200 ms, so the connection is never idle) keep reading
// alive. The handshake time-out ends it.
TEST_F(BackedUp, CloseAskedForEndsWithinTheHandshakeTimeOut) {
  WebSocketClient& ws = open_backed_up({Action::repeat("tick", 200ms)});
  // Two delivered ticks show that reading works while the big write is stuck.
  ASSERT_TRUE(events.wait_messages(2));
  const auto asked = std::chrono::steady_clock::now();
  ws.disconnect("Client is stopping");
  // The handshake limit is 3 s, plus 5 s of margin for the wait.
  ASSERT_TRUE(events.wait_closes(1, 3s + 5s)) << out();
  const auto took = std::chrono::steady_clock::now() - asked;
  // The close must take between 2.9 s and 4.5 s after it was asked for, so it ends because the
  // handshake limit ran out and not earlier.
  EXPECT_GE(took, 3s - 100ms);
  EXPECT_LT(took, 3s + 1500ms);
  EXPECT_EQ(events.closes[0], "Client is stopping");
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::on_close()"),
            text_of(boost::beast::error::timeout));
  EXPECT_EQ(blocks(), 1u) << out();
  // The graceful-close line never appears, because the closing handshake never completed.
  EXPECT_EQ(out().find("closed gracefully"), std::string::npos);
}

// Up to MAX_UNSENT_MESSAGES texts wait; one more ends the connection as a
// network error does.
TEST_F(BackedUp, UnsentTextsPastTheBoundEndTheConnection) {
  FakeCore::Options options;
  options.read_nothing = true;
  make_core({}, options);
  // With a 60 s idle limit, no keep-alive ping can end the connection within this test.
  make_client(core->address()).timeouts.idle = 60s;  // only the bound may end it
  client->connect();
  ASSERT_TRUE(events.wait_opens(1));
  client->send(std::make_shared<const std::string>(32u << 20, 'w'));
  const auto small = std::make_shared<const std::string>("@2\x1c");
  // The big write plus MAX_UNSENT_MESSAGES − 1 small ones gives exactly MAX_UNSENT_MESSAGES unsent
  // texts. That is still within the bound.
  for (std::size_t i = 1; i < WebSocketClient::MAX_UNSENT_MESSAGES; ++i) client->send(small);
  // Read after every text above was taken in, in order, on the stream's strand.
  core->push("marker");
  // The marker's arrival shows that every send above was taken in without error.
  ASSERT_TRUE(events.wait_messages(1));
  EXPECT_EQ(client->get_state(), WebSocketClient::OPEN);
  EXPECT_EQ(blocks(), 0u) << out();

  // One more text goes past the bound. The attempt ends with no_buffer_space as its reason and one
  // on_send error block.
  client->send(small);
  ASSERT_TRUE(events.wait_closes(1)) << out();
  const std::string reason = text_of(boost::asio::error::no_buffer_space);
  EXPECT_EQ(events.closes[0], reason);
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::on_send()"), reason);
  EXPECT_EQ(blocks(), 1u) << out();
  EXPECT_NE(out().find(down_line(reason)), std::string::npos) << out();
  ASSERT_TRUE(eventually([&] { return client->is_ready(); }));
  client->connect();
  // The object opens a new connection after ending for this reason too.
  EXPECT_TRUE(events.wait_opens(2)) << out();
}

// ---------------------------------------------------------------- exceptions from the message callback

struct ThrowCase {
  const char* name;
  std::function<void()> raise;
  // The frames expected in the stack trace, one line each, innermost first.
  std::vector<std::string> trace;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class CallbackException : public Transport, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(CallbackException, IsReportedThenTheAttemptEndsAndConnectWorksAgain) {
  make_core();
  // One script per connection: the first connection sends "boom", the second sends "after".
  core->set_scripts({{Action::text("boom")}, {Action::text("after")}});
  WebSocketClient& ws = make_client(core->address());
  // The callback throws only for "boom", before Events records the message. The first connection
  // therefore records no message.
  events.on_message = [raise = GetParam().raise](WebSocketClient*, const std::string& m) {
    if (m == "boom") raise();
  };
  ws.connect();
  ASSERT_TRUE(events.wait_closes(1));
  ASSERT_TRUE(eventually([&] { return ws.is_ready(); }));
  // An exception from the callback records an empty reason, so the "is down" line reads "Normally
  // closed".
  EXPECT_EQ(events.closes[0], "");
  EXPECT_EQ(ws.get_reason(), "");

  // Expected layout: a STACKTRACE header, then each frame indented by two blanks between RESETs,
  // then an empty line.
  std::string expected_trace = "STACKTRACE:" + RESET + "\n";
  for (const auto& entry : GetParam().trace) expected_trace += "  " + RESET + entry + RESET + "\n";
  expected_trace += "\n";
  const std::string text = out();
  // The report starts with a red UNHANDLED EXCEPTION bar. The other parts are searched only after
  // it.
  const auto report = text.find("\x1b[41;97m UNHANDLED EXCEPTION " + RESET + " on ");
  ASSERT_NE(report, std::string::npos) << text;
  const auto message = text.find("  \x1b[97mbad message" + RESET + "\n", report);
  const auto trace = text.find(expected_trace, report);
  const auto down = text.find(down_line(""), report);
  EXPECT_NE(message, std::string::npos) << text;
  EXPECT_NE(trace, std::string::npos) << text;
  ASSERT_NE(down, std::string::npos) << text;
  // The trace comes before the "is down" line, which in turn is written before the close callback
  // ran.
  EXPECT_LT(trace, down);
  EXPECT_LE(down + down_line("").size(), events.output_at_close[0]);

  // The second connection gets the second script. Its "after" must be the only message, with opens
  // now at 2.
  ws.connect();
  ASSERT_TRUE(events.wait_messages(1));
  EXPECT_EQ(events.messages, std::vector<std::string>{"after"});
  EXPECT_EQ(events.opens, 2);
  EXPECT_EQ(ws.get_state(), WebSocketClient::OPEN);
}

// quvix::exception carries its own frame, "test::parse()", ahead of the io thread's frame. A
// standard exception shows only the io thread's frame.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CallbackException,
    ::testing::Values(ThrowCase{"OwnException", [] { throw quvix::exception("bad message", "test::parse()"); },
                                {"test::parse()", "quvix::ipn::WebSocketClient::ioc_thread()"}},
                      ThrowCase{"StandardException", [] { throw std::invalid_argument("bad message"); },
                                {"quvix::ipn::WebSocketClient::ioc_thread()"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- late handlers of an ended attempt

// The first attempt ends with work of its own still queued: a send posted by
// the callback that then threw, or the read still pending when the close
// stopped the io context. None of it may touch the next attempt.
enum class FirstEnd { exception_after_send, closed_by_client };

class LateHandlers : public Transport, public ::testing::WithParamInterface<FirstEnd> {};

TEST_P(LateHandlers, LeaveTheNextAttemptAlone) {
  make_core();
  // The second connection's script is empty, so it sends only what the test pushes.
  core->set_scripts({{Action::text("boom")}, {}});
  WebSocketClient& ws = make_client(core->address());
  events.on_message = [mode = GetParam()](WebSocketClient* self, const std::string& m) {
    if (m != "boom") return;
    if (mode == FirstEnd::exception_after_send) {
      // A text over 1 MiB ("late " plus 1,048,576 'z's) is queued just before the throw. It must
      // never reach the core.
      self->send("late " + std::string(1 << 20, 'z'));
      throw quvix::exception("bad message", "test::parse()");
    }
    // The second mode ends the first attempt by the client's own disconnect, with an empty reason.
    self->disconnect("");
  };
  ws.connect();
  ASSERT_TRUE(events.wait_closes(1));
  const std::string first_reason = events.closes[0];
  ws.connect();
  // The second connect is called right after the first close, without polling is_ready.
  ASSERT_TRUE(events.wait_opens(2));

  // A round trip on the new connection: whatever the old attempt left queued
  // in the io context has run by the time this message arrives.
  core->push("ping-pong");
  // Waits until the last delivered message is "ping-pong", so earlier stale deliveries cannot
  // satisfy the wait.
  ASSERT_TRUE(events.wait([](const Events& e) { return !e.messages.empty() && e.messages.back() == "ping-pong"; }));
  EXPECT_EQ(ws.get_state(), WebSocketClient::OPEN);
  EXPECT_EQ(ws.get_reason(), "");
  const std::string text = out();
  EXPECT_EQ(text.find("ERROR quvix"), std::string::npos) << text;
  EXPECT_EQ(text.find("Reading failed"), std::string::npos) << text;
  // No message starting with "late" reached the core on either connection.
  for (const auto& r : core->snapshot().received) EXPECT_NE(r.text.substr(0, 4), "late");

  core->act(Action::close());
  ASSERT_TRUE(events.wait_closes(2));
  EXPECT_EQ(events.closes[1], "Normally closed by server");
  // The throw leaves an empty reason. The disconnect with an empty argument records "Normally
  // closed by client", as in the DisconnectAsked row.
  EXPECT_EQ(first_reason, GetParam() == FirstEnd::exception_after_send ? "" : "Normally closed by client");
}

INSTANTIATE_TEST_SUITE_P(Ends, LateHandlers,
                         ::testing::Values(FirstEnd::exception_after_send, FirstEnd::closed_by_client),
                         [](const auto& info) {
                           // Names the two cases in the test output.
                           return info.param == FirstEnd::exception_after_send ? "ExceptionAfterSend"
                                                                               : "ClosedByClient";
                         });

// ---------------------------------------------------------------- reconnect

class Reconnect : public Transport, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(Reconnect, ClosesWaitsForTheDelayAndConnectsAgain) {
  const auto delay = GetParam();
  make_core();
  WebSocketClient& ws = make_client(core->address());
  ws.connect();
  ASSERT_TRUE(events.wait_opens(1));
  const auto asked = std::chrono::steady_clock::now();
  // The delay is counted from here. The sequence closes the open connection with this reason and
  // then connects again.
  ws.reconnect(delay, "Reconnecting");
  ASSERT_TRUE(events.wait_opens(2));
  const auto elapsed = std::chrono::steady_clock::now() - asked;

  // The first connection produced exactly one close, with the reason given to reconnect.
  EXPECT_EQ(events.closes, std::vector<std::string>{"Reconnecting"});
  // The old connection was closed with the normal-closure code 1000.
  EXPECT_TRUE(core->wait_for([](const FakeCore::State& s) { return s.connections[0].close_code == 1000; }));
  EXPECT_GE(elapsed, delay);
  // The "finished" line may be written after the second open callback, so the test waits for it
  // before reading the capture.
  ASSERT_TRUE(capture.wait_for(log_line("[WebSocketClient] Reconnect sequence finished")));
  const std::string text = out();
  const auto started = text.find(log_line("[WebSocketClient] Reconnect sequence started..."));
  const auto awaiting = text.find(log_line("[WebSocketClient] Awaiting for WebSocket client to be ready for connect..."));
  const auto delayed = text.find("[WebSocketClient] Reconnect is delayed until <");
  const auto finished = text.find(log_line("[WebSocketClient] Reconnect sequence finished"));
  ASSERT_NE(started, std::string::npos);
  EXPECT_LT(started, awaiting);
  EXPECT_LT(awaiting, finished);
  // With no delay, the "delayed until" line is not written at all.
  if (delay == 0ms) {
    EXPECT_EQ(delayed, std::string::npos);
  } else {
    ASSERT_NE(delayed, std::string::npos) << text;
    // The time is a UTC timestamp with milliseconds, written between angle brackets.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(Reconnect is delayed until <\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z>\.\.\.)")))
        << text;
    EXPECT_LT(delayed, finished);
  }
}

// Names the cases by their delay, for example "Delay400ms".
INSTANTIATE_TEST_SUITE_P(Delays, Reconnect, ::testing::Values(0ms, 400ms),
                         [](const auto& info) { return "Delay" + std::to_string(info.param.count()) + "ms"; });

TEST_F(Transport, DestroyingTheObjectEndsAPendingReconnectWithoutConnecting) {
  make_core();
  make_client(core->address()).connect();
  ASSERT_TRUE(events.wait_opens(1));
  // An hour-long delay keeps the reconnect thread waiting for as long as the test runs.
  client->reconnect(1h, "");
  // Waits until the delay has begun, so the destruction happens while the thread is waiting.
  ASSERT_TRUE(capture.wait_for("[WebSocketClient] Reconnect is delayed until <"));
  // Destroying the object ends the wait without starting a new connection: the core still saw only
  // one connection and there was only one open.
  client.reset();
  EXPECT_EQ(core->snapshot().connections.size(), 1u);
  EXPECT_EQ(events.opens, 1);
}


// ---------------------------------------------------------------- failed start

// The process is at its thread limit when an attempt begins: no io thread.
class FailedStart : public Transport {
 protected:
  void TearDown() override {
    // Both hooks are cleared so that a count a test did not use cannot affect later code in the
    // process.
    quvix::ipn::test_hooks::failing_io_thread_starts = 0;
    quvix::ipn::test_hooks::failing_reconnect_thread_starts = 0;
  }
  // The expected reason is the message of a system_error built from EAGAIN, the error a thread
  // start gives at the limit.
  static std::string eagain_text() { return std::system_error(EAGAIN, std::generic_category()).what(); }
};

// The attempt has started nothing, and ends as every attempt does, before
// connect() throws: the owner's report of the failure, the "is down" line,
// then the close callback with the reason.
TEST_F(FailedStart, ConnectIsUndoneSoTheNextConnectOpensAndTheObjectCanBeDestroyed) {
  make_core();
  WebSocketClient& ws = make_client(core->address());
  // The next io-thread start fails, once.
  quvix::ipn::test_hooks::failing_io_thread_starts = 1;
  std::string reported;
  std::size_t reported_at = 0;
  // The callback records the failure text and how much output existed at that moment, so the test
  // can check what was written before and after the report.
  EXPECT_THROW(ws.connect([&](const std::string& what) {
    reported = what;
    reported_at = out().size();
  }),
               std::system_error);
  EXPECT_EQ(reported, eagain_text());
  // Nothing "is down" was written before the owner's report.
  EXPECT_EQ(out().substr(0, reported_at).find("is down"), std::string::npos) << out();
  EXPECT_NE(out().find(down_line(eagain_text()), reported_at), std::string::npos) << out();
  // The attempt stopped before any connection step, so none of the chain's lines were written.
  EXPECT_EQ(out().find("[WebSocketClient] Connecting to WebSocket Server"), std::string::npos) << out();
  EXPECT_EQ(out().find("Resolving hostname"), std::string::npos) << out();
  EXPECT_TRUE(ws.is_disconnected());
  EXPECT_TRUE(ws.is_ready());
  EXPECT_EQ(ws.get_reason(), eagain_text());
  {
    std::scoped_lock lock(events.mtx);
    EXPECT_EQ(events.closes, std::vector<std::string>{eagain_text()});
    ASSERT_EQ(events.output_at_close.size(), 1u);
    const std::string before_close = out().substr(0, events.output_at_close[0]);
    // The "is down" line is the last output before the close callback.
    EXPECT_THAT(before_close, ::testing::EndsWith(down_line(eagain_text()))) << out();
  }

  // The hook's single failure has been used up, so this connect starts its thread and opens the
  // first real connection.
  ws.connect();
  ASSERT_TRUE(events.wait_opens(1)) << out();
  EXPECT_EQ(core->snapshot().connections.size(), 1u);
  EXPECT_EQ(events.closes.size(), 1u);
  client.reset();
}

// Each failed attempt frees what it made at once: a connector whose thread
// starts keep failing holds the same heap after a thousand attempts, and the
// first attempt whose thread starts connects.
TEST_F(FailedStart, ThousandFailedConnectsLeaveTheHeapFlat) {
  make_core();
  std::atomic<int> closes{0}, opens{0};
  // A local object with counters instead of the fixture's events, so the heap measurement counts
  // no growing vectors.
  WebSocketClient ws(core->address());
  ws.verbose = false;  // the capture would grow with every line
  ws.on_close_callback = [&](WebSocketClient*, const std::string&) { ++closes; };
  ws.on_open_callback = [&](WebSocketClient*) { ++opens; };
  // Each call makes the next io-thread start fail and expects connect() to throw.
  const auto fail_once = [&ws] {
    quvix::ipn::test_hooks::failing_io_thread_starts = 1;
    EXPECT_THROW(ws.connect(), std::system_error);
  };
  // Asio's strand service makes each of its 193 strand mutexes when a new
  // strand first picks it, and keeps it: about 7 kB over the first few
  // hundred attempts, then nothing.
  for (int i = 0; i < 500; ++i) fail_once();
  const long long before = qx_test::heap_in_use();
  for (int i = 0; i < 1000; ++i) fail_once();
  const long long grown = qx_test::heap_in_use() - before;
  // A thousand failed attempts may grow the heap by less than 4 KiB, which is about 4 bytes per
  // attempt.
  EXPECT_LT(grown, 4 * 1024) << "heap grew by " << grown << " bytes";
  // One close for each of the 1500 failed attempts.
  EXPECT_EQ(closes, 1500);

  ws.connect();
  ASSERT_TRUE(eventually([&] { return opens == 1; })) << out();
  // The first attempt whose thread starts opens the only connection the core ever sees.
  EXPECT_EQ(core->snapshot().connections.size(), 1u);
}

// reconnect() returns at once also when its thread cannot be made: the
// failure is reported and the open connection stays as it was.
TEST_F(FailedStart, ReconnectWhoseThreadCannotStartReportsAndReturns) {
  make_core();
  WebSocketClient& ws = make_client(core->address());
  ws.connect();
  ASSERT_TRUE(events.wait_opens(1));
  // Only the reconnect thread's start fails. The open connection is left as it was.
  quvix::ipn::test_hooks::failing_reconnect_thread_starts = 1;
  EXPECT_NO_THROW(ws.reconnect(0ms, "Reconnecting"));
  // The block names reconnect() and says the sequence cannot start. The EAGAIN text also appears
  // in the output.
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::reconnect()"),
            "The reconnect sequence cannot start");
  EXPECT_NE(out().find(eagain_text()), std::string::npos) << out();
  EXPECT_EQ(ws.get_state(), WebSocketClient::OPEN);

  // The hook's one failure was used up, so this reconnect runs. It closes the first connection and
  // opens a second.
  ws.reconnect(0ms, "Reconnecting");  // the next one runs
  ASSERT_TRUE(events.wait_opens(2)) << out();
  EXPECT_EQ(core->snapshot().connections.size(), 2u);
  client.reset();
}

TEST_F(FailedStart, ReconnectThreadReportsTheFailureAndTheObjectConnectsLater) {
  make_core();
  WebSocketClient& ws = make_client(core->address());
  ws.connect();
  ASSERT_TRUE(events.wait_opens(1));
  // The reconnect thread itself starts, but the io thread for the new attempt cannot start.
  quvix::ipn::test_hooks::failing_io_thread_starts = 1;
  ws.reconnect(0ms, "Reconnecting");
  // The position of the title bar, so the wait for the reason below searches only from there.
  const auto at = capture.wait_for("ERROR quvix::ipn::WebSocketClient::reconnect()");
  ASSERT_TRUE(at) << out();
  // The reason is the block's last line: once it is there, the block is whole.
  EXPECT_TRUE(capture.wait_for(eagain_text(), *at)) << out();
  // This block says the sequence failed, as opposed to the "cannot start" wording used when the
  // reconnect thread itself cannot start.
  EXPECT_EQ(block_message(out(), "ERROR quvix::ipn::WebSocketClient::reconnect()"), "The reconnect sequence failed");
  EXPECT_TRUE(eventually([&] { return ws.is_disconnected() && ws.is_ready(); }));

  // After the failed sequence, a plain connect() opens the second connection.
  ws.connect();
  ASSERT_TRUE(events.wait_opens(2)) << out();
  EXPECT_EQ(core->snapshot().connections.size(), 2u);
  client.reset();
}

}  // namespace
