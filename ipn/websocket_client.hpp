// The TLS 1.3 WebSocket transport of one IPN client.
//
// A WebSocketClient owns one connection at a time to one server address, the
// io context its asynchronous operations run on, and the io thread
// (`ioc_thread`) that runs them: one io thread per connection attempt,
// detached. One attempt, from name resolution to the end of reading, is a
// `Session` (ipn/websocket_session.hpp). The owner learns about the connection
// through three callbacks, called on the io thread:
//   on_open_callback     the WebSocket is open (before the first read)
//   on_message_callback  one complete received message, text or binary
//   on_close_callback    the attempt has ended, with the reason text; for an
//                        attempt that could not begin (no io thread), on the
//                        caller of connect, before connect throws
// The owner sets the address, calls connect() whenever is_disconnected() is
// true, sends while the connection is open (send drops the text otherwise) and
// calls disconnect() to close.
//
// Every handler of an attempt checks that its attempt is still the live one,
// so that a handler of an ended attempt that runs late (on the next attempt's
// io thread) changes neither the next attempt's state nor its reason, and
// writes no log line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/shared_ptr.hpp>

namespace quvix::ipn {

namespace test_hooks {
// While above 0, each start of an io thread fails, and counts it down, as a
// thread creation fails when the process has reached its thread limit
// (EAGAIN). Tests have no other way to make thread creation fail.
inline std::atomic<int> failing_io_thread_starts{0};
// The same for the thread of reconnect().
inline std::atomic<int> failing_reconnect_thread_starts{0};
}  // namespace test_hooks

class WebSocketClient {
 public:
  class Session;

  // Values of the connection state.
  static constexpr int DISCONNECTED = 1;
  static constexpr int CONNECTING = 2;
  static constexpr int OPEN = 3;
  static constexpr int DISCONNECTING = 4;

  // Texts handed to an open connection and not yet written, past which the
  // connection is ended as after a network error (an error block, and the
  // owner connects again). The client itself writes a handful of small
  // messages per connection (its handshake, one ready answer per server
  // handshake, a subscribe per subscribe call) and its owner's events; they
  // wait here only while the kernel's send buffer, megabytes on a fast
  // link, is full. Thousands waiting on top of that mean the server has
  // stopped reading while it goes on sending, and a connection at the bound
  // holds a few hundred kilobytes of small texts.
  static constexpr std::size_t MAX_UNSENT_MESSAGES = 4096;

  // Time limits of one attempt. Each attempt copies them when it starts.
  struct Timeouts {
    std::chrono::nanoseconds connect{std::chrono::seconds(10)};        // TCP, all endpoints together
    std::chrono::nanoseconds tls_handshake{std::chrono::seconds(10)};  // TLS handshake
    std::chrono::nanoseconds handshake{std::chrono::seconds(10)};      // WebSocket opening and closing handshakes
    // Open connection: nothing received for this long, or a keep-alive ping
    // (sent after half of it without anything received) neither written
    // nor answered within the other half, and the connection is dead.
    std::chrono::nanoseconds idle{std::chrono::seconds(5)};
  };

  explicit WebSocketClient(const std::string& address);
  // Waits for a running io thread or reconnect thread to end (the owner's
  // callbacks are no longer called then), so that neither outlives the object.
  ~WebSocketClient();

  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Replaces host, path and port from a URL; throws (std::runtime_error) and
  // changes nothing when the text does not parse.
  void set_server_address(const std::string& url);

  // Begins an attempt when disconnected, else does nothing. When beginning
  // the attempt fails (no thread can be made, no memory, no TLS object), the
  // attempt has started nothing and ends at once, as any other, on the
  // calling thread: `report_failure`, when given, is called with the
  // failure's text, so that its report comes first, as every other failed
  // attempt's does; then what the attempt made is freed, the "is down" line
  // is written and on_close_callback is called; the object is disconnected
  // again, so that a later connect tries again, and the failure is thrown to
  // the caller.
  void connect(const std::function<void(const std::string&)>& report_failure = {});
  // Asks an open connection to close (code 1000); a non-empty reason is recorded.
  void disconnect(const std::string& reason);
  // On a thread of its own: disconnect, wait for the io thread to end, wait
  // until `delay` after the disconnect was asked for, connect. Returns at
  // once; a failure on that thread, or a thread that cannot be made, is
  // reported with an error block.
  void reconnect(const std::chrono::nanoseconds& delay, const std::string& reason);

  // Sends the text as one message when the connection is open; drops it otherwise.
  void send(const std::string& text);
  void send(const std::shared_ptr<const std::string>& text);

  bool is_disconnected() const;
  // No io thread is running.
  bool is_ready();
  void wait_for_ready();

  // Hands one received message to on_message_callback.
  void notify_message(const std::string& message);

  // For the callbacks, on the io thread: whether the last read found more of
  // what the server sent already at hand (another message may follow at
  // once), and a task to run on the io thread after the work already queued
  // there. A task left when the attempt ends may run on the next attempt's
  // io thread, or not at all once the object is destroyed.
  bool more_input_at_hand() const;
  void defer(std::function<void()> task);

  int get_state() const;
  std::string get_reason() const;
  std::string get_host() const;
  std::string get_path() const;
  std::string get_port() const;

 private:
  friend class Session;

  void begin_attempt();
  void abort_attempt(const std::string& why, const std::function<void(const std::string&)>& report_failure);
  void reconnect_sequence(const std::chrono::nanoseconds& delay, const std::string& why);
  void ioc_thread();
  void report_current_exception();
  void release_session();
  void run_off(boost::shared_ptr<Session> ended);
  void report_down();
  // The error block of a reconnect that failed.
  static void report_reconnect_failure(const std::string& what_happened, const std::string& what) noexcept;
  // Records the reason for the live attempt `attempt`; with `only_if_empty`
  // it keeps a reason already recorded. True when the reason was written.
  bool set_reason(std::uint64_t attempt, const std::string& text, bool only_if_empty);
  bool is_live(std::uint64_t attempt) const;

  boost::asio::io_context ioc;
  boost::asio::ssl::context ssl_ctx;
  // False while ssl_ctx holds a trust-store load that trusted nothing; once
  // an attempt has been refused with it, the next attempt loads the store
  // again. Touched by the caller of connect.
  bool trust_store_loaded;
  bool reload_trust_store = false;

  // Guards session, reason, host, path, port and the attempt numbers.
  mutable std::mutex mtx;
  boost::shared_ptr<Session> session;
  std::thread io_thread;

  // The io thread's liveness token: io_running is true from connect's start
  // of an io thread until that thread's last step.
  std::mutex ready_mtx;
  std::condition_variable ready_cv;
  bool io_running = false;
  int reconnects_running = 0;  // guarded by ready_mtx
  std::atomic<bool> destroying{false};

  std::string reason;
  std::string host;
  std::string path;
  std::string port;
  std::atomic<int> state{DISCONNECTED};
  std::uint64_t attempts = 0;             // attempts begun so far
  std::atomic<std::uint64_t> live_attempt{0};  // the attempt whose handlers may act; 0 when none
  // What the live attempt's last read found: more received bytes at hand.
  // Written and read on the io thread.
  bool input_at_hand = false;

 public:
  // Gates the "[WebSocketClient]" log lines; error blocks are always written.
  // Set before connect.
  bool verbose = true;
  // Set before connect.
  Timeouts timeouts;

  std::function<void(WebSocketClient*)> on_open_callback;
  // Runs before the io thread has ended: it must not call connect or wait_for_ready.
  std::function<void(WebSocketClient*, const std::string&)> on_close_callback;
  std::function<void(WebSocketClient*, const std::string&)> on_message_callback;
};

}  // namespace quvix::ipn
