// The connection object: address, state, reason, the io thread of each
// attempt and its end sequence, and the reconnect thread.
#include "ipn/websocket_client.hpp"

#include <openssl/ssl.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/url/parse.hpp>

#include "common/commons.hpp"
#include "common/console.hpp"
#include "common/exception.hpp"
#include "common/trust_store.hpp"
#include "ipn/exception_text.hpp"
#include "ipn/websocket_session.hpp"

namespace quvix::ipn {

namespace {

constexpr const char* IOC_THREAD = "quvix::ipn::WebSocketClient::ioc_thread()";

// OpenSSL's interoperability workarounds plus every protocol but TLS 1.3 off.
constexpr auto TLS_OPTIONS = boost::asio::ssl::context::default_workarounds |
                             boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                             boost::asio::ssl::context::no_tlsv1_1 |
                             boost::asio::ssl::context::no_tlsv1_2;
static_assert(TLS_OPTIONS == 0x9E000850);

boost::asio::ssl::context make_tls_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  ctx.set_options(TLS_OPTIONS);
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  // An idle connection gives its TLS read and write buffers (about 34 KB)
  // back; a hundred connectors are idle most of the time.
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace

WebSocketClient::WebSocketClient(const std::string& address)
    : ssl_ctx(make_tls_context()), trust_store_loaded(tls::use_system_trust_store(ssl_ctx.native_handle())) {
  port = "443";
  set_server_address(address);
}

WebSocketClient::~WebSocketClient() {
  destroying = true;
  {
    // The io thread restarts the context under mtx only when not destroying,
    // so this stop cannot be undone by a restart.
    std::scoped_lock lock(mtx);
    ioc.stop();
  }
  std::unique_lock lock(ready_mtx);
  ready_cv.notify_all();  // a reconnect thread waiting for its deadline
  ready_cv.wait(lock, [this] { return !io_running && reconnects_running == 0; });
}

void WebSocketClient::set_server_address(const std::string& url) {
  const auto parsed = boost::urls::parse_uri_reference(url).value();
  std::string new_host =
      parsed.host_type() == boost::urls::host_type::name ? std::string(parsed.encoded_host()) : "";
  std::string new_path(parsed.encoded_path());
  std::string new_port = parsed.port().empty() ? "443" : std::string(parsed.port());
  std::scoped_lock lock(mtx);
  host = std::move(new_host);
  path = std::move(new_path);
  port = std::move(new_port);
}

void WebSocketClient::connect(const std::function<void(const std::string&)>& report_failure) {
  if (destroying) return;
  int expected = DISCONNECTED;
  if (!state.compare_exchange_strong(expected, CONNECTING)) return;
  if (verbose) console::log("[WebSocketClient] Connect procedure initiated");
  wait_for_ready();
  try {
    begin_attempt();
  } catch (const std::exception& e) {
    abort_attempt(e.what(), report_failure);
    throw;
  } catch (...) {
    abort_attempt("unknown exception", report_failure);
    throw;
  }
}

void WebSocketClient::begin_attempt() {
  // A context whose load trusted nothing refuses every server; the bundle
  // may be there by now.
  if (reload_trust_store) trust_store_loaded = tls::use_system_trust_store(ssl_ctx.native_handle());
  reload_trust_store = !trust_store_loaded;
  boost::shared_ptr<Session> attempt_session;
  std::uint64_t attempt;
  {
    std::scoped_lock lock(mtx);
    reason.clear();
    attempt = ++attempts;
    attempt_session = boost::make_shared<Session>(this, attempt);
    session = attempt_session;
    live_attempt = attempt;
  }
  {
    std::scoped_lock lock(ready_mtx);
    io_running = true;
  }
  // The io thread comes first, so that an attempt whose thread cannot be made
  // has started nothing (no name resolved, no step logged); it waits for the
  // work that the attempt's start gives it.
  auto starting = boost::asio::make_work_guard(ioc);
  if (test_hooks::failing_io_thread_starts.load() > 0 && test_hooks::failing_io_thread_starts.fetch_sub(1) > 0)
    throw std::system_error(EAGAIN, std::generic_category());
  io_thread = std::thread(&WebSocketClient::ioc_thread, this);
  io_thread.detach();
  // From here on the io thread ends the attempt, whatever happens.
  try {
    attempt_session->run();
  } catch (...) {
    set_reason(attempt, current_exception_text(), false);
    report_current_exception();
  }
}

// The attempt could not begin, and no io thread runs it: end it here as its
// io thread would have, so that the object is disconnected and ready again,
// nothing of the attempt is left behind, and the owner hears of its end as of
// any other, its failure first.
void WebSocketClient::abort_attempt(const std::string& why,
                                    const std::function<void(const std::string&)>& report_failure) {
  boost::shared_ptr<Session> failed;
  {
    std::scoped_lock lock(mtx);
    live_attempt = 0;
    failed = std::move(session);
    reason = why;
  }
  input_at_hand = false;
  if (report_failure) {
    try {
      report_failure(why);
    } catch (...) {
    }
  }
  // Whatever happens here, the object must become ready again.
  try {
    run_off(std::move(failed));
    state = DISCONNECTED;
    report_down();
  } catch (...) {
    state = DISCONNECTED;
  }
  std::scoped_lock lock(ready_mtx);
  io_running = false;
  ready_cv.notify_all();
}

void WebSocketClient::ioc_thread() {
  bool run = false;
  {
    std::scoped_lock lock(mtx);
    if (!destroying) {
      ioc.restart();  // the previous attempt may have stopped it
      run = true;
    }
  }
  if (run) {
    try {
      ioc.run();
    } catch (...) {
      report_current_exception();
    }
  }
  release_session();
  report_down();

  std::scoped_lock lock(ready_mtx);
  io_running = false;
  ready_cv.notify_all();
  // Nothing of this object may be touched past this point: a waiting
  // destructor may run as soon as the lock is released.
}

void WebSocketClient::report_current_exception() {
  try {
    throw;
  } catch (quvix::exception& e) {
    e.stacktrace.push_back(IOC_THREAD);
    console::exception(e, "");
  } catch (const std::exception& e) {
    console::exception(quvix::exception(e.what(), IOC_THREAD), "");
  } catch (...) {
    console::exception(quvix::exception("Unknown exception", IOC_THREAD), "");
  }
}

// The "is down" line and the close callback, at the end of every attempt.
void WebSocketClient::report_down() {
  std::string down;
  std::string last_reason;
  {
    std::scoped_lock lock(mtx);
    down = host + path + ":" + port;
    last_reason = reason;
  }
  if (verbose) {
    console::log("[WebSocketClient] Connection to WebSocket Server <" + down +
                 "> is down: " + (last_reason.empty() ? "Normally closed" : last_reason));
  }
  if (on_close_callback && !destroying) {
    try {
      on_close_callback(this, last_reason);
    } catch (...) {
      report_current_exception();
    }
  }
}

// Ends the attempt: from here on its handlers find it no longer live.
void WebSocketClient::release_session() {
  boost::shared_ptr<Session> ended;
  {
    std::scoped_lock lock(mtx);
    live_attempt = 0;
    ended = std::move(session);
    state = DISCONNECTED;
  }
  input_at_hand = false;
  run_off(std::move(ended));
}

// An ended attempt may still have its connection open and operations queued
// (abandoned by an exception or by the stop after a close, or never run by an
// io thread at all): the connection is closed and the queued handlers, which
// now do nothing, are run off on the calling thread, so that they and the
// session they hold go now rather than linger into the next attempt. Only
// while no other thread runs the io context.
void WebSocketClient::run_off(boost::shared_ptr<Session> ended) {
  if (!ended) return;
  ended->abandon();
  ended.reset();
  bool drain = false;
  {
    std::scoped_lock lock(mtx);
    if (!destroying) {
      ioc.restart();
      drain = true;
    }
  }
  if (drain) {
    try {
      ioc.poll();
    } catch (...) {
      report_current_exception();
    }
  }
}

void WebSocketClient::disconnect(const std::string& new_reason) {
  boost::shared_ptr<Session> open_session;
  {
    // Under mtx, so that the session read here is the one whose state was seen.
    std::scoped_lock lock(mtx);
    int current = state.load();
    do {
      if (current == DISCONNECTED || current == DISCONNECTING) return;
    } while (!state.compare_exchange_weak(current, DISCONNECTING));
    if (!new_reason.empty()) reason = new_reason;
    if (current == OPEN) open_session = session;
  }
  if (verbose) console::log("[WebSocketClient] Disconnect procedure initiated");
  if (open_session) open_session->start_close();
}

void WebSocketClient::reconnect(const std::chrono::nanoseconds& delay, const std::string& why) {
  {
    std::scoped_lock lock(ready_mtx);
    if (destroying) return;
    ++reconnects_running;
  }
  auto ended = [this] {
    std::scoped_lock lock(ready_mtx);
    --reconnects_running;
    ready_cv.notify_all();
  };
  try {
    if (test_hooks::failing_reconnect_thread_starts.load() > 0 &&
        test_hooks::failing_reconnect_thread_starts.fetch_sub(1) > 0)
      throw std::system_error(EAGAIN, std::generic_category());
    std::thread([this, delay, why, ended] {
      try {
        reconnect_sequence(delay, why);
      } catch (...) {
        // Nothing may leave the thread: the connect it ends with failed, and
        // the object is disconnected again for its owner to connect later.
        report_reconnect_failure("The reconnect sequence failed", current_exception_text());
      }
      ended();
    }).detach();
  } catch (...) {
    // Nothing was started and nothing changed; the caller goes on.
    ended();
    report_reconnect_failure("The reconnect sequence cannot start", current_exception_text());
  }
}

void WebSocketClient::report_reconnect_failure(const std::string& what_happened, const std::string& what) noexcept {
  try {
    console::error(what_happened + "\r" + what, "ERROR quvix::ipn::WebSocketClient::reconnect()");
  } catch (...) {
  }
}

void WebSocketClient::reconnect_sequence(const std::chrono::nanoseconds& delay, const std::string& why) {
  if (verbose) console::log("[WebSocketClient] Reconnect sequence started...");
  disconnect(why);
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
  if (verbose) console::log("[WebSocketClient] Awaiting for WebSocket client to be ready for connect...");
  wait_for_ready();
  if (std::chrono::system_clock::now() < deadline) {
    if (verbose) {
      console::log("[WebSocketClient] Reconnect is delayed until <" +
                   commons::time_point_to_gmt_timestamp(deadline) + ">...");
    }
    std::unique_lock lock(ready_mtx);
    ready_cv.wait_until(lock, deadline, [this] { return destroying.load(); });
  }
  if (verbose) console::log("[WebSocketClient] Reconnect sequence finished");
  // An attempt that cannot begin is reported before its end, as by any owner.
  bool reported = false;
  try {
    connect([&reported](const std::string& what) {
      reported = true;
      report_reconnect_failure("The reconnect sequence failed", what);
    });
  } catch (...) {
    if (!reported) throw;
  }
}

void WebSocketClient::send(const std::string& text) { send(std::make_shared<const std::string>(text)); }

void WebSocketClient::send(const std::shared_ptr<const std::string>& text) {
  if (state != OPEN) return;
  boost::shared_ptr<Session> current;
  {
    std::scoped_lock lock(mtx);
    current = session;
  }
  // The session drops the text unless it is open: the attempt seen open here
  // may have ended and been replaced since.
  if (current) current->post_send(text);
}

bool WebSocketClient::is_disconnected() const { return state == DISCONNECTED; }

bool WebSocketClient::is_ready() {
  std::scoped_lock lock(ready_mtx);
  return !io_running;
}

void WebSocketClient::wait_for_ready() {
  std::unique_lock lock(ready_mtx);
  ready_cv.wait(lock, [this] { return !io_running; });
}

void WebSocketClient::notify_message(const std::string& message) {
  if (on_message_callback && !destroying) on_message_callback(this, message);
}

bool WebSocketClient::more_input_at_hand() const { return input_at_hand; }

void WebSocketClient::defer(std::function<void()> task) { boost::asio::post(ioc, std::move(task)); }

int WebSocketClient::get_state() const { return state; }

std::string WebSocketClient::get_reason() const {
  std::scoped_lock lock(mtx);
  return reason;
}

std::string WebSocketClient::get_host() const {
  std::scoped_lock lock(mtx);
  return host;
}

std::string WebSocketClient::get_path() const {
  std::scoped_lock lock(mtx);
  return path;
}

std::string WebSocketClient::get_port() const {
  std::scoped_lock lock(mtx);
  return port;
}

bool WebSocketClient::set_reason(std::uint64_t attempt, const std::string& text, bool only_if_empty) {
  std::scoped_lock lock(mtx);
  if (live_attempt != attempt || (only_if_empty && !reason.empty())) return false;
  reason = text;
  return true;
}

bool WebSocketClient::is_live(std::uint64_t attempt) const { return live_attempt == attempt; }

}  // namespace quvix::ipn
