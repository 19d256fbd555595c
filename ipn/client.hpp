// The client side of one IPN connection. A Client keeps one TLS WebSocket
// connection to one IPN server up while it runs, speaks the client's part of
// the protocol (handshake, ready answer, subscribe), remembers what the server
// reports about itself, hands every other received event to the subscriptions
// of its topic, sends the events its owner queues, and passes the server's
// "#" system messages on to the in-process event bus.
//
// Threads of a running client, all detached:
//   - the WebSocket thread: once a second it starts a connection attempt when
//     the connection is down and restarts a queue thread that is not running;
//   - the In Queue thread: runs the subscription callbacks, one event at a time;
//   - the Out Queue thread: sends the events queued by notify();
//   - the io thread of the current attempt (owned by WebSocketClient), which
//     runs the wss_* callbacks below, the state callbacks and the direct sends.
// Each thread whose life others must observe holds a mutex of its own (its
// liveness token) from its first step to its last.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>

#include "common/application.hpp"
#include "ipn/client_subscription.hpp"
#include "ipn/messaging.hpp"
#include "ipn/raw_event.hpp"
#include "ipn/websocket_client.hpp"

namespace quvix::ipn {

namespace test_hooks {
// The pause between two passes of a client's WebSocket thread, so that tests
// needing many passes need not wait a second for each.
inline std::atomic<std::chrono::milliseconds> websocket_pass_interval{std::chrono::seconds(1)};
}  // namespace test_hooks

class Client {
 public:
  using StateCallback = std::function<void(Client*)>;

  Client(const quvix::application& application, const std::string& name, const std::string& host,
         const int& port, const std::string& instance, const std::string& extra1,
         const std::string& extra2);

  // Stops the client, without log lines, and waits until none of its threads
  // (the io thread of the current attempt included) can still reach it.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the WebSocket thread and returns at once; refused (with an error
  // block) when the host is empty or the port is 0.
  void run();
  // Clears the running flag and closes the connection; unless no_wait, waits
  // for the two queue threads to end.
  void stop(const bool& no_wait);
  void wait_until_stopped();

  // Subscriptions are announced to the server only when made while connected.
  void subscribe(const unsigned short& topic, SubscriptionCallback callback);
  void subscribe(const std::set<unsigned short>& topics, SubscriptionCallback callback);

  // Queues an event for the Out Queue thread; dropped while not connected.
  void notify(std::shared_ptr<RawEvent> event);
  // The direct path: the text goes to the connection on the caller's thread.
  void send(const std::string& text);
  void send(std::shared_ptr<RawEvent> event);

  void hook_on_connected_callback(StateCallback callback);
  void hook_on_disconnected_callback(StateCallback callback);
  void hook_on_operative_callback(StateCallback callback);
  void hook_on_inoperative_callback(StateCallback callback);

  std::string get_host() const;
  int get_port() const;
  int get_server_unit_id() const;

  // Called by the connection object on its io thread.
  void wss_connection_opened();
  void wss_connection_closed();
  void wss_message(const std::string& message);
  void set_connected(const bool& value);
  void set_operative(const bool& value);

 private:
  void websocket_thread(unsigned generation);
  void start_connection_attempt();
  void start_queue_threads();
  void start_queue_thread(std::mutex& token, void (Client::*body)());
  void announce_started();
  void in_queue_thread();
  void out_queue_thread();
  void drain_in_queue();
  void dispatch(const std::shared_ptr<RawEvent>& event);
  void drain_out_queue();
  bool serving(unsigned generation) const;
  void wake_threads();
  void wake_in_queue_thread();
  void defer_in_queue_wake();
  void in_queue_wake_turn();
  void run_state_callbacks(const std::list<StateCallback>& callbacks, const char* which);
  std::string log_prefix() const;

  const std::string name;
  const quvix::application application;
  const std::string extra1;
  const std::string extra2;
  const std::string instance;

  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> operative{false};

  const std::string host;
  const int port;

  // The server's identity: written on the io thread, read from anywhere.
  std::atomic<int> server_application{0};
  std::string server_instance;
  std::string server_version;
  std::atomic<int> server_unit_id{0};
  std::string server_device_name;
  std::string server_os_name;
  std::string server_comment;
  mutable std::mutex identity_mtx;  // guards the five texts above

  WebSocketClient wss;

  std::mutex subscriptions_mtx;
  std::list<ClientSubscription> subscriptions;

  std::mutex in_cv_mtx;
  std::condition_variable in_cv;
  std::mutex in_thread_mtx;
  std::mutex in_queue_mtx;
  std::queue<std::shared_ptr<RawEvent>> in_queue;
  // Events taken out of in_queue together and not yet dispatched; touched by
  // the In Queue thread only (one runs at a time).
  std::queue<std::shared_ptr<RawEvent>> in_taken;
  // The wake-up of the In Queue thread after a push onto its empty queue,
  // held back while more received messages are at hand so that one wake-up
  // serves them all. Touched on the io thread only.
  bool in_wake_pending = false;
  bool in_wake_scheduled = false;
  unsigned in_wake_deferrals = 0;  // turns of the io thread the wake-up has waited
  unsigned in_wake_idle_turns = 0;  // of those, the last ones that brought no message
  unsigned in_wake_served = 0;      // messages queued since the last push onto the empty queue
  unsigned long in_pushes = 0;      // messages queued so far
  unsigned long in_wake_seen = 0;   // in_pushes at the last turn

  std::mutex out_cv_mtx;
  std::condition_variable out_cv;
  std::mutex out_thread_mtx;
  std::mutex out_queue_mtx;
  std::queue<std::shared_ptr<RawEvent>> out_queue;

  std::mutex callbacks_mtx;  // guards the four lists below
  std::list<StateCallback> on_connected_callbacks;
  std::list<StateCallback> on_disconnected_callbacks;
  std::list<StateCallback> on_operative_callbacks;
  std::list<StateCallback> on_inoperative_callbacks;

  std::shared_ptr<quvix::messaging::event_pipe> pipe;

  // run() and stop() from several owner threads are serialized here.
  std::mutex lifecycle_mtx;
  bool callbacks_bound = false;
  // Each run() has its own WebSocket thread; one left over from an earlier
  // run sees the generation change and ends, so two never serve side by side.
  std::atomic<unsigned> generation{0};
  std::mutex ws_thread_mtx;  // the WebSocket thread's liveness token
  std::mutex ws_cv_mtx;
  std::condition_variable ws_cv;  // cuts the one-second pause short on stop
  // WebSocket threads started and not yet ended, under lifecycle_mtx: a new
  // one has not taken its token yet, so the destructor waits on this count.
  int websocket_threads = 0;
  std::condition_variable lifecycle_cv;
  // A queue thread reports here once it holds its liveness token, so that no
  // later pass finds the token free while that thread is still starting.
  std::mutex started_mtx;
  std::condition_variable started_cv;
  unsigned started_threads = 0;
};

}  // namespace quvix::ipn
