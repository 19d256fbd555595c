// A fake core: the server end of the IPN protocol, for tests, the demo and
// benchmarks. It listens with TLS WebSocket on 127.0.0.1 at a port of its own
// (port 0, read back), with the harness certificate for localhost (or, for
// refusal tests, one for another name, a self-signed one, or TLS 1.2 only).
//
// Each accepted connection runs a script of actions (send a text or binary
// message, once or repeatedly on a schedule, pause, wait for the client's
// messages, close, drop, go silent, decline the upgrade); after the script
// the connection stays open, answering pings, and more actions can be pushed
// at any time to every open connection. A fake can also read nothing once
// the WebSocket is open, as a core whose reader hangs while its writer goes
// on, so that the client's writes back up. The
// fake records every message a client sent and what it saw of each connection
// (server name, Host header, target, TLS version, close code), and lets a test
// wait for a condition on that record with a deadline.
//
// The wire texts below are written here by hand, independently of the ipn
// library, so that tests check the format rather than assume it.
//
//   qx_test::FakeCore core;
//   core.set_script({FakeCore::Action::text(qx_test::wire::handshake({"3", "core", "1.0", "", ""})),
//                    FakeCore::Action::text(qx_test::wire::ready())});
//   ... connect a client to core.address() ...
//   ASSERT_TRUE(core.wait_for([](const FakeCore::State& s) { return s.received.size() >= 2; }));
//   core.push(qx_test::wire::journal(R"(["a","b","c","13"])"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace qx_test {

// IPN wire texts: "@" + topic + 0x1C + payload; list items joined by 0x1F.
namespace wire {
std::string message(unsigned topic, const std::string& payload);
std::string handshake(const std::vector<std::string>& items);  // topic 1
std::string ready();                                           // topic 2, empty payload
std::string unit_id(const std::string& id);                    // topic 5
std::string journal(const std::string& json_array);            // topic 44911
}  // namespace wire

class FakeCore {
 public:
  enum class Certificate { localhost, othername, selfsigned };

  struct Options {
    Certificate certificate = Certificate::localhost;
    bool tls12_only = false;  // offer TLS 1.2 alone (default: TLS 1.3 alone)
    // Time between the upgrade request and the answer, to catch a client
    // while it is still connecting.
    std::chrono::milliseconds upgrade_delay{0};
    // Called on the fake's thread as each message is handed to its socket,
    // for benchmarks that time a message from the moment it leaves.
    std::function<void(const std::string& data)> on_write{};
    // Once the WebSocket is open, read nothing more (so no pings are
    // answered and nothing the client sends is recorded); the connection is
    // made with a small window and segment size, so that the client's writes
    // back up after some ten kilobytes in the network's buffers.
    bool read_nothing = false;
  };

  struct Action {
    enum class Kind { text, binary, repeat, pause, await_messages, close, drop, silence, decline };
    Kind kind = Kind::text;
    std::string data;        // text, binary, repeat
    std::size_t count = 0;   // await_messages, repeat
    unsigned status = 403;   // decline
    std::chrono::milliseconds interval{0};  // repeat, pause

    // Send one WebSocket message (any bytes; a text frame is not checked for UTF-8).
    static Action text(std::string data);
    static Action binary(std::string data);
    // Send the text `count` times (0: for as long as the connection lasts),
    // `interval` apart; with no interval each one as soon as the one before
    // has been handed to the socket, as fast as the client takes them.
    static Action repeat(std::string data, std::chrono::milliseconds interval, std::size_t count = 0);
    // Wait this long before the next action.
    static Action pause(std::chrono::milliseconds duration);
    // Go on once the client has sent `count` messages on this connection.
    static Action await_messages(std::size_t count);
    // WebSocket closing handshake (code 1000), then the TCP connection is closed.
    static Action close();
    // Close the TCP connection without a closing handshake or TLS close notify.
    static Action drop();
    // Stop reading and writing: pings go unanswered; the socket stays open.
    static Action silence();
    // Answer the upgrade request with this HTTP status (only as a first action).
    static Action decline(unsigned status = 403);
  };
  using Script = std::vector<Action>;

  struct Received {
    std::size_t connection;  // index into State::connections
    std::string text;
    bool binary;
  };

  struct Connection {
    std::string server_name;  // the TLS server name indication sent by the client
    int tls_version = 0;      // OpenSSL's version number, e.g. TLS1_3_VERSION
    std::string host;         // Host header of the upgrade request
    std::string target;       // request target of the upgrade request
    bool upgraded = false;    // the WebSocket handshake was accepted
    bool open = false;        // the WebSocket is open now
    int close_code = -1;      // code of the client's close frame, -1 if none came
  };

  struct State {
    std::vector<Received> received;        // every message clients sent, in arrival order
    std::vector<Connection> connections;   // one per accepted TCP connection, in order
    std::size_t pings = 0;                 // pings received from clients
    std::size_t open() const;              // WebSockets open now
    std::size_t upgraded() const;          // WebSocket handshakes accepted so far
  };

  FakeCore();
  explicit FakeCore(Options options);
  ~FakeCore();  // closes every connection and stops; no thread is left

  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  unsigned short port() const { return port_; }
  // "https://localhost:<port>/", the address a client is given.
  std::string address() const;

  // The script of every connection accepted from now on.
  void set_script(Script script);
  // Connection i (counted from the first accepted) runs scripts[i], the last
  // one once the list is used up.
  void set_scripts(std::vector<Script> scripts);

  // Runs the action on every connection that is open or still opening, after
  // what it has queued.
  void act(Action action);
  void push(const std::string& text) { act(Action::text(text)); }

  State snapshot() const;
  // Waits until the predicate holds (evaluated under the fake's lock: it must
  // not call the fake) or the timeout passes; returns whether it held.
  bool wait_for(const std::function<bool(const State&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Texts received so far, in order (all connections).
  std::vector<std::string> texts() const;

 private:
  class Conn;

  void do_accept();
  void update(const std::function<void(State&)>& change);
  Script script_for(std::size_t index) const;

  boost::asio::ssl::context ssl_ctx;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  unsigned short port_ = 0;
  std::vector<std::weak_ptr<Conn>> conns;  // touched on the fake's thread only

  mutable std::mutex mtx;
  mutable std::condition_variable cv;
  State state;
  std::vector<Script> scripts;
  const std::chrono::milliseconds upgrade_delay;
  const std::function<void(const std::string&)> on_write;
  const bool read_nothing;

  std::thread thread;
};

}  // namespace qx_test
