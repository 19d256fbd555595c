// The IPN client: its supervisor and queue threads, the protocol it speaks on
// each connection, and the dispatch of received events to subscriptions.
// The connection object calls the wss_* members on its io thread; everything
// that may take long (subscription callbacks) runs on the In Queue thread, so
// the connection goes on being read meanwhile.
#include "ipn/client.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "common/version.hpp"
#include "ipn/exception_text.hpp"
#include "ipn/protocol_events.hpp"

namespace quvix::ipn {

namespace {

// Runs one thread's body so that nothing it throws ends the process. A queue
// thread that ends this way has released its liveness token, and the
// WebSocket thread starts it again at its next pass. The name is a copy: the
// report comes after the thread has let go of its token, when the client may
// be gone.
template <typename Body>
void guarded(std::string client_name, const char* where, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    try {
      console::error("IPN Client " + client_name + ": " + current_exception_text(),
                     std::string("ERROR ") + where);
    } catch (...) {
    }
  }
}

}  // namespace

Client::Client(const quvix::application& application, const std::string& name,
               const std::string& host, const int& port, const std::string& instance,
               const std::string& extra1, const std::string& extra2)
    : name(name),
      application(application),
      extra1(extra1),
      extra2(extra2),
      instance(instance),
      host(host),
      port(port),
      wss("") {}

Client::~Client() {
  {
    std::unique_lock lifecycle(lifecycle_mtx);
    running = false;
    wake_threads();
    // Once no WebSocket thread is left no attempt begins and no queue thread
    // starts; an attempt that opens after this is closed by
    // wss_connection_opened.
    lifecycle_cv.wait(lifecycle, [&] { return websocket_threads == 0; });
  }
  wss.disconnect("Client is stopping");
  wss.wait_for_ready();
  { std::lock_guard token(in_thread_mtx); }
  { std::lock_guard token(out_thread_mtx); }
}

std::string Client::log_prefix() const { return "[quvix::ipn::Client[" + name + "]::stop()] "; }

bool Client::serving(unsigned gen) const { return running && generation == gen; }

void Client::run() {
  std::lock_guard lifecycle(lifecycle_mtx);
  if (running) return;
  if (host.empty() || port == 0) {
    console::error("Invalid IPN host or port, IPN Client [" + name + "] disabled", "ERROR");
    return;
  }
  // One pipe and one binding for the client's whole life: a second run must
  // not replace callbacks that an io thread of the first run may still call.
  if (!pipe) pipe = messaging::evloop::register_pipe();
  if (!callbacks_bound) {
    wss.on_open_callback = [this](WebSocketClient*) { wss_connection_opened(); };
    wss.on_close_callback = [this](WebSocketClient*, const std::string&) {
      wss_connection_closed();
    };
    wss.on_message_callback = [this](WebSocketClient*, const std::string& message) {
      wss_message(message);
    };
    callbacks_bound = true;
  }
  const unsigned gen = ++generation;
  running = true;
  try {
    std::thread(&Client::websocket_thread, this, gen).detach();
  } catch (...) {
    running = false;
    throw;
  }
  ++websocket_threads;
}

void Client::websocket_thread(unsigned gen) {
  guarded(name, "quvix::ipn::Client::websocket_thread()", [&] {
    // Waits here while the WebSocket thread of an earlier run finishes.
    std::lock_guard token(ws_thread_mtx);
    while (serving(gen)) {
      start_connection_attempt();
      start_queue_threads();
      std::unique_lock lock(ws_cv_mtx);
      ws_cv.wait_for(lock, test_hooks::websocket_pass_interval.load(), [&] { return !serving(gen); });
    }
  });
  std::lock_guard lifecycle(lifecycle_mtx);
  --websocket_threads;
  lifecycle_cv.notify_all();
}

void Client::start_connection_attempt() {
  const std::string address = "https://" + host + ":" + std::to_string(port) + "/";
  const auto report = [&](const std::string& what) {
    console::error("IPN Client " + name + " cannot connect to " + address + "\r" + what,
                   "ERROR quvix::ipn::Client::websocket_thread()");
  };
  // An attempt that cannot begin is reported before its end, as every other
  // failed attempt.
  bool reported = false;
  try {
    if (!wss.is_disconnected()) return;
    // An address that does not parse is one failed attempt; the next pass
    // tries again, as after any other failure.
    wss.set_server_address(address);
    // The URL parser accepts some texts that are not of the form
    // https://host:port/ by reading them another way (a negative port or a
    // slash in the host turns into path, and the default port is used):
    // such an address does not parse as this client's either, and nothing is
    // connected to whatever it happens to name.
    if (wss.get_port() != std::to_string(port) || wss.get_path() != "/")
      throw std::runtime_error("the address does not read as host \"" + host + "\" and port " +
                               std::to_string(port));
    wss.connect([&](const std::string& what) {
      reported = true;
      report(what);
    });
  } catch (...) {
    if (!reported) report(current_exception_text());
  }
}

void Client::start_queue_threads() {
  try {
    start_queue_thread(in_thread_mtx, &Client::in_queue_thread);
    start_queue_thread(out_thread_mtx, &Client::out_queue_thread);
  } catch (...) {
    // No thread could be made (resources exhausted): the next pass retries.
    console::error("IPN Client " + name + " cannot start a queue thread\r" +
                       current_exception_text(),
                   "ERROR quvix::ipn::Client::websocket_thread()");
  }
}

void Client::start_queue_thread(std::mutex& token, void (Client::*body)()) {
  if (!token.try_lock()) return;
  token.unlock();
  std::unique_lock lock(started_mtx);
  const unsigned before = started_threads;
  std::thread(body, this).detach();
  // Bounded: a thread that fails before taking its token is retried at the
  // next pass.
  started_cv.wait_for(lock, std::chrono::seconds(1), [&] { return started_threads != before; });
}

void Client::announce_started() {
  std::lock_guard lock(started_mtx);
  ++started_threads;
  started_cv.notify_all();
}

void Client::in_queue_thread() {
  guarded(name, "quvix::ipn::Client::in_queue_thread()", [&] {
    std::lock_guard token(in_thread_mtx);
    announce_started();
    while (running) {
      {
        // Woken by every push onto an empty queue and by stop(); no push is
        // missed, since the pusher takes in_cv_mtx after pushing and before
        // notifying, so an idle client's queue threads never wake.
        std::unique_lock lock(in_cv_mtx);
        in_cv.wait(lock, [&] {
          if (!running || !in_taken.empty()) return true;
          std::lock_guard queue_lock(in_queue_mtx);
          return !in_queue.empty();
        });
      }
      drain_in_queue();
    }
  });
}

// The events queued so far are taken out together, under one lock, and
// dispatched one at a time in order. Those not yet dispatched when the client
// stops stay taken out, and the next In Queue thread dispatches them first.
void Client::drain_in_queue() {
  while (running) {
    if (in_taken.empty()) {
      std::lock_guard queue_lock(in_queue_mtx);
      if (in_queue.empty()) return;
      std::swap(in_queue, in_taken);
    }
    std::shared_ptr<RawEvent> event = std::move(in_taken.front());
    in_taken.pop();
    dispatch(event);
  }
}

void Client::dispatch(const std::shared_ptr<RawEvent>& event) {
  std::lock_guard subscriptions_lock(subscriptions_mtx);
  for (auto& subscription : subscriptions) {
    if (subscription.topic != event->topic) continue;
    try {
      subscription.callback(this, event);
    } catch (...) {
      console::error("IPN Client " + name + ": a subscription callback of topic " +
                         std::to_string(event->topic) + " failed\r" + current_exception_text(),
                     "ERROR quvix::ipn::Client::in_queue_thread()");
    }
  }
}

void Client::out_queue_thread() {
  guarded(name, "quvix::ipn::Client::out_queue_thread()", [&] {
    std::lock_guard token(out_thread_mtx);
    announce_started();
    while (running) {
      {
        std::unique_lock lock(out_cv_mtx);
        out_cv.wait(lock, [&] {
          if (!running) return true;
          std::lock_guard queue_lock(out_queue_mtx);
          return !out_queue.empty();
        });
      }
      drain_out_queue();
    }
  });
}

void Client::drain_out_queue() {
  while (running) {
    std::shared_ptr<RawEvent> event;
    {
      std::lock_guard queue_lock(out_queue_mtx);
      if (out_queue.empty()) return;
      event = std::move(out_queue.front());
      out_queue.pop();
    }
    try {
      send(event);
    } catch (...) {
      console::error("IPN Client " + name + ": an event of topic " +
                         std::to_string(event->topic) + " could not be sent\r" +
                         current_exception_text(),
                     "ERROR quvix::ipn::Client::out_queue_thread()");
    }
  }
}

void Client::wake_threads() {
  // Taking each wait lock before notifying means a thread that has just
  // tested its predicate is already waiting and cannot miss the wake-up.
  { std::lock_guard lock(ws_cv_mtx); }
  ws_cv.notify_all();
  { std::lock_guard lock(in_cv_mtx); }
  in_cv.notify_all();
  { std::lock_guard lock(out_cv_mtx); }
  out_cv.notify_all();
}

void Client::stop(const bool& no_wait) {
  {
    std::lock_guard lifecycle(lifecycle_mtx);
    if (!running) return;
    console::log(log_prefix() + "Stopping IPN client...");
    running = false;
    wake_threads();
    console::log(log_prefix() + "Awaiting WebSocket thread to finish...");
    wss.disconnect("Client is stopping");
  }
  if (!no_wait) wait_until_stopped();
  console::log(log_prefix() + "IPN client stopped");
}

void Client::wait_until_stopped() {
  console::log(log_prefix() + "Awaiting In Queue thread to finish...");
  { std::lock_guard token(in_thread_mtx); }
  console::log(log_prefix() + "Awaiting Out Queue thread to finish...");
  { std::lock_guard token(out_thread_mtx); }
}

void Client::subscribe(const unsigned short& topic, SubscriptionCallback callback) {
  {
    std::lock_guard lock(subscriptions_mtx);
    subscriptions.emplace_back(topic, std::move(callback));
  }
  if (connected) send(ev::IPN_Subscribe(topic).raw_event());
}

void Client::subscribe(const std::set<unsigned short>& topics, SubscriptionCallback callback) {
  std::vector<int> announced;
  announced.reserve(topics.size());
  {
    std::lock_guard lock(subscriptions_mtx);
    for (const unsigned short topic : topics) {
      subscriptions.emplace_back(topic, callback);
      announced.push_back(topic);
    }
  }
  if (connected) send(ev::IPN_Subscribe(announced).raw_event());
}

void Client::notify(std::shared_ptr<RawEvent> event) {
  if (!connected) return;
  bool was_empty;
  {
    std::lock_guard queue_lock(out_queue_mtx);
    was_empty = out_queue.empty();
    out_queue.push(std::move(event));
  }
  // A queue that already held events is being drained or about to be: the
  // Out Queue thread empties it before it waits again.
  if (!was_empty) return;
  { std::lock_guard lock(out_cv_mtx); }
  out_cv.notify_one();
}

void Client::send(const std::string& text) { wss.send(text); }

void Client::send(std::shared_ptr<RawEvent> event) {
  wss.send(std::make_shared<const std::string>(event->dump()));
}

void Client::hook_on_connected_callback(StateCallback callback) {
  std::lock_guard lock(callbacks_mtx);
  on_connected_callbacks.push_back(std::move(callback));
}

void Client::hook_on_disconnected_callback(StateCallback callback) {
  std::lock_guard lock(callbacks_mtx);
  on_disconnected_callbacks.push_back(std::move(callback));
}

void Client::hook_on_operative_callback(StateCallback callback) {
  std::lock_guard lock(callbacks_mtx);
  on_operative_callbacks.push_back(std::move(callback));
}

void Client::hook_on_inoperative_callback(StateCallback callback) {
  std::lock_guard lock(callbacks_mtx);
  on_inoperative_callbacks.push_back(std::move(callback));
}

std::string Client::get_host() const { return host; }

int Client::get_port() const { return port; }

int Client::get_server_unit_id() const { return server_unit_id; }

void Client::wss_connection_opened() {
  if (!running) {
    // An attempt that began just before stop() and opened after it: close it
    // rather than keep a connection for a stopped client.
    wss.disconnect("Client is stopping");
    return;
  }
  set_connected(true);
  console::log("IPN Client " + name + " is connected to " + host + ":" + std::to_string(port));
  send(ev::IPN_Handshake(application, instance, version::as_string(), extra1, extra2).raw_event());
}

void Client::wss_connection_closed() {
  // Nothing more comes on this connection: a held-back wake-up goes now.
  if (in_wake_pending) wake_in_queue_thread();
  console::log("IPN Client " + name + " is disconnected from " + host + ":" +
               std::to_string(port));
  set_operative(false);
  set_connected(false);
}

void Client::wss_message(const std::string& message) {
  if (message.empty()) return;
  if (message[0] == '@') {
    auto event = std::make_shared<RawEvent>(message);
    switch (event->topic) {
      case 1: {
        ev::IPN_Handshake handshake(event);
        console::log("IPN Server " + host + ":" + std::to_string(port) + " reported verion \"" +
                     handshake.version + "\" and identified as instance \"" + handshake.instance +
                     "\"");
        server_application = static_cast<int>(handshake.application);
        {
          std::lock_guard lock(identity_mtx);
          server_instance = handshake.instance;
          server_version = handshake.version;
        }
        send(ev::IPN_Ready().raw_event());
        return;
      }
      case 2: {
        ev::IPN_Ready ready(event);
        set_operative(true);
        return;
      }
      case 5: {
        ev::IPN_UnitID unit_id(event);
        server_unit_id = unit_id.value;
        return;
      }
      case 6: {
        ev::IPN_DeviceName device_name(event);
        std::lock_guard lock(identity_mtx);
        server_device_name = std::move(device_name.value);
        return;
      }
      case 7: {
        ev::IPN_OSName os_name(event);
        std::lock_guard lock(identity_mtx);
        server_os_name = std::move(os_name.value);
        return;
      }
      case 8: {
        ev::IPN_Comment comment(event);
        std::lock_guard lock(identity_mtx);
        server_comment = std::move(comment.value);
        return;
      }
      default:
        break;
    }
    bool was_empty;
    {
      std::lock_guard queue_lock(in_queue_mtx);
      was_empty = in_queue.empty();
      in_queue.push(std::move(event));
    }
    ++in_pushes;
    if (!was_empty) {
      ++in_wake_served;
      return;
    }
    const bool burst = in_wake_served > 1;
    in_wake_served = 1;
    in_wake_pending = true;
    if (!burst && !wss.more_input_at_hand()) return wake_in_queue_thread();
    in_wake_seen = in_pushes;
    in_wake_idle_turns = 0;
    defer_in_queue_wake();
  } else if (message[0] == '#') {
    std::string origin_instance;
    {
      std::lock_guard lock(identity_mtx);
      origin_instance = server_instance;
    }
    auto system_event = std::make_shared<messaging::raw_event>(message, std::move(origin_instance));
    system_event->origin_host = host;
    system_event->origin_port = port;
    system_event->origin_unit_id = server_unit_id;
    messaging::evloop::notify(std::move(system_event));
  }
}

// A wake-up costs the two threads a system call each. While further
// messages keep coming it waits behind them on the io thread (for a few dozen
// turns of the io thread at most), and the In Queue thread then takes them
// all at once. A message that comes alone wakes it at once. Messages keep
// coming while more received bytes are at hand in the TLS layer, or, when
// the last wake-up served several messages (records stream in), while the
// turns of the io thread go on bringing new ones: the TLS layer runs dry after
// every read from the socket while the socket already holds the next records,
// so the wake-up goes only after two turns that brought nothing.
void Client::defer_in_queue_wake() {
  if (in_wake_scheduled) return;
  in_wake_scheduled = true;
  wss.defer([this] {
    in_wake_scheduled = false;
    if (in_wake_pending) in_queue_wake_turn();
  });
}

void Client::in_queue_wake_turn() {
  static constexpr unsigned MAX_TURNS = 64;
  static constexpr unsigned IDLE_TURNS = 2;
  if (++in_wake_deferrals >= MAX_TURNS) return wake_in_queue_thread();
  if (in_pushes != in_wake_seen || wss.more_input_at_hand()) {
    in_wake_seen = in_pushes;
    in_wake_idle_turns = 0;
    return defer_in_queue_wake();
  }
  if (++in_wake_idle_turns < IDLE_TURNS) return defer_in_queue_wake();
  wake_in_queue_thread();
}

void Client::wake_in_queue_thread() {
  in_wake_pending = false;
  in_wake_deferrals = 0;
  { std::lock_guard lock(in_cv_mtx); }
  in_cv.notify_one();
}

void Client::run_state_callbacks(const std::list<StateCallback>& callbacks, const char* which) {
  for (const auto& callback : callbacks) {
    try {
      callback(this);
    } catch (...) {
      console::error("IPN Client " + name + ": " + which + " callback failed\r" +
                         current_exception_text(),
                     "ERROR quvix::ipn::Client::set_state()");
    }
  }
}

void Client::set_connected(const bool& value) {
  if (connected.exchange(value) == value) return;
  std::list<StateCallback> callbacks;
  if (!value) {
    server_application = 0;
    std::lock_guard lock(identity_mtx);
    server_instance.clear();
    server_version.clear();
  }
  {
    // Copied so that a callback may hook further callbacks without deadlock.
    std::lock_guard lock(callbacks_mtx);
    callbacks = value ? on_connected_callbacks : on_disconnected_callbacks;
  }
  run_state_callbacks(callbacks, value ? "a connected state" : "a disconnected state");
}

void Client::set_operative(const bool& value) {
  if (operative.exchange(value) == value) return;
  std::list<StateCallback> callbacks;
  {
    std::lock_guard lock(callbacks_mtx);
    callbacks = value ? on_operative_callbacks : on_inoperative_callbacks;
  }
  run_state_callbacks(callbacks, value ? "an operative state" : "an inoperative state");
}

}  // namespace quvix::ipn
