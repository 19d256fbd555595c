// The fake core's server: one thread runs every connection; public calls
// post their work to it. Each connection: TLS handshake, upgrade request,
// WebSocket accept (or decline), one read pending at a time, writes one at a
// time in order, and the script driver that steps through the actions.
#include "fake_core.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "cert_paths.hpp"

namespace qx_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace wire {

// Builds a framed message as "@", the topic in decimal, a 0x1C byte, then the payload; for example
// message(2, "") gives "@2" followed by 0x1C alone.
std::string message(unsigned topic, const std::string& payload) {
  return "@" + std::to_string(topic) + '\x1C' + payload;
}

// Joins the items with a 0x1F byte between each pair and none at the end, so {"a", "b"} gives "a",
// 0x1F, "b"; an empty list gives an empty payload. The result is sent as topic 1.
std::string handshake(const std::vector<std::string>& items) {
  std::string payload;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) payload += '\x1F';
    payload += items[i];
  }
  return message(1, payload);
}

std::string ready() { return message(2, ""); }
std::string unit_id(const std::string& id) { return message(5, id); }
std::string journal(const std::string& json_array) { return message(44911, json_array); }

}  // namespace wire

// Each factory sets only the fields its kind reads; the rest keep the values a default-constructed
// Action has.
FakeCore::Action FakeCore::Action::text(std::string data) {
  Action a;
  a.kind = Kind::text;
  a.data = std::move(data);
  return a;
}
FakeCore::Action FakeCore::Action::binary(std::string data) {
  Action a;
  a.kind = Kind::binary;
  a.data = std::move(data);
  return a;
}
// A count of 0 never ends the step in advance, so the data is sent until the connection finishes.
// An interval of 0 sends the next copy once the previous write has completed.
FakeCore::Action FakeCore::Action::repeat(std::string data, std::chrono::milliseconds interval, std::size_t count) {
  Action a;
  a.kind = Kind::repeat;
  a.data = std::move(data);
  a.interval = interval;
  a.count = count;
  return a;
}
FakeCore::Action FakeCore::Action::pause(std::chrono::milliseconds duration) {
  Action a;
  a.kind = Kind::pause;
  a.interval = duration;
  return a;
}
// The count is compared with every message read on this connection since the upgrade, not with
// those read since this step began.
FakeCore::Action FakeCore::Action::await_messages(std::size_t count) {
  Action a;
  a.kind = Kind::await_messages;
  a.count = count;
  return a;
}
FakeCore::Action FakeCore::Action::close() {
  Action a;
  a.kind = Kind::close;
  return a;
}
FakeCore::Action FakeCore::Action::drop() {
  Action a;
  a.kind = Kind::drop;
  return a;
}
FakeCore::Action FakeCore::Action::silence() {
  Action a;
  a.kind = Kind::silence;
  return a;
}
// Takes effect only as the first action of a connection's script, where on_request sees it before
// the upgrade; the status becomes the HTTP status of the refusal.
FakeCore::Action FakeCore::Action::decline(unsigned status) {
  Action a;
  a.kind = Kind::decline;
  a.status = status;
  return a;
}

// Counts the connections still open; upgraded below counts those ever upgraded, because its flag
// is never cleared.
std::size_t FakeCore::State::open() const {
  std::size_t n = 0;
  for (const auto& c : connections) n += c.open ? 1 : 0;
  return n;
}

std::size_t FakeCore::State::upgraded() const {
  std::size_t n = 0;
  for (const auto& c : connections) n += c.upgraded ? 1 : 0;
  return n;
}

// One accepted socket. The fake keeps only weak pointers to it; the shared pointers held by
// pending handlers, or by keep_open, keep it alive, and once none is left it is destroyed and its
// socket closed.
class FakeCore::Conn : public std::enable_shared_from_this<FakeCore::Conn> {
 public:
  Conn(FakeCore* core, std::size_t index, tcp::socket socket, Script script)
      : core(core), index(index), ws(beast::tcp_stream(std::move(socket)), core->ssl_ctx),
        delay(ws.get_executor()), script(std::move(script)) {}

  // shared_from_this needs the Conn to be owned by a shared_ptr, which do_accept provides through
  // make_shared.
  void start() {
    ws.next_layer().async_handshake(net::ssl::stream_base::server,
                                    [self = shared_from_this()](beast::error_code ec) { self->on_tls(ec); });
  }

  // Appends an action after whatever the script still has to do. A
  // connection still in its handshakes runs it once its WebSocket is open.
  void add(Action action) {
    if (finished) return;
    script.push_back(std::move(action));
    // advance does nothing before the WebSocket is accepted, so actions added during the
    // handshakes wait until on_accept runs.
    advance();
  }

  // Runs on the I/O thread from the destructor's posted work. Releasing keep_open and closing the
  // socket makes every pending operation fail, so its handler ends the connection.
  void stop() {
    finished = true;
    keep_open.reset();
    beast::get_lowest_layer(ws).close();
  }

 private:
  // A failed TLS handshake leaves the connection's state entry empty, apart from what do_accept
  // created.
  void on_tls(beast::error_code ec) {
    if (ec) {
      finished = true;
      return;
    }
    SSL* ssl = ws.next_layer().native_handle();
    // The server name is null when the client sent no SNI; it is then recorded as an empty string.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const int version = SSL_version(ssl);
    core->update([&](State& s) {
      s.connections[index].server_name = name ? name : "";
      s.connections[index].tls_version = version;
    });
    // The upgrade request is read over the TLS stream itself; the WebSocket layer is only used
    // after it.
    http::async_read(ws.next_layer(), buffer, request,
                     [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_request(e); });
  }

  void on_request(beast::error_code ec) {
    if (ec) {
      finished = true;
      return;
    }
    // Host and target are recorded before the decline check, so a declined request is recorded
    // too.
    core->update([&](State& s) {
      s.connections[index].host = std::string(request[http::field::host]);
      s.connections[index].target = std::string(request.target());
    });
    if (!script.empty() && script.front().kind == Action::Kind::decline) {
      response.result(script.front().status);
      response.version(11);
      response.set(http::field::content_type, "text/plain");
      response.body() = "upgrade declined";
      response.prepare_payload();
      // Marked finished before the write, so advance starts nothing. The socket is closed once the
      // write ends, whether or not it succeeded.
      finished = true;
      http::async_write(ws.next_layer(), response, [self = shared_from_this()](beast::error_code, std::size_t) {
        beast::get_lowest_layer(self->ws).close();
      });
      return;
    }
    // Counts every ping the client sends into State::pings; other control frames are ignored.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) core->update([](State& s) { ++s.pings; });
    });
    // The accept is held back by upgrade_delay. The timer's error is not checked, so the accept
    // follows even when the wait ends early.
    delay.expires_after(core->upgrade_delay);
    delay.async_wait([self = shared_from_this()](beast::error_code) {
      self->ws.async_accept(self->request, [self](beast::error_code e) { self->on_accept(e); });
    });
  }

  void on_accept(beast::error_code ec) {
    if (ec) {
      finished = true;
      return;
    }
    core->update([&](State& s) {
      s.connections[index].upgraded = true;
      s.connections[index].open = true;
    });
    accepted = true;
    // Empties the buffer, so each read that follows holds exactly one message.
    buffer.consume(buffer.size());
    if (core->read_nothing) {
      // No read pending holds the connection: hold it until the fake stops.
      keep_open = shared_from_this();
    } else {
      do_read();
    }
    advance();
  }

  void do_read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      if (silent) return;  // the read was cancelled on purpose; the client's side is still open
      // A close code is recorded only when the client sent a close frame; any other error just
      // marks the connection closed.
      const int code = ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : -1;
      core->update([&](State& s) {
        s.connections[index].open = false;
        if (code >= 0) s.connections[index].close_code = code;
      });
      finished = true;
      return;
    }
    Received r{index, beast::buffers_to_string(buffer.data()), ws.got_binary()};
    buffer.consume(buffer.size());
    core->update([&](State& s) { s.received.push_back(std::move(r)); });
    // The counter feeds await_messages. advance runs before the next read, so a silence step
    // reached here stops the read from being re-armed.
    ++received;
    advance();
    if (!silent) do_read();
  }

  // Writes go out one at a time in the order queued: a new write starts only when none is in
  // flight.
  void enqueue(std::string data, bool binary) {
    writes.emplace_back(std::move(data), binary);
    if (!writing) do_write();
  }

  void do_write() {
    if (writes.empty() || finished) {
      writing = false;
      return;
    }
    writing = true;
    ws.binary(writes.front().second);
    // The on_write hook sees each message just before it is written, on the I/O thread.
    if (core->on_write) core->on_write(writes.front().first);
    // The front entry is popped only when its write completes, so the buffer passed to async_write
    // stays alive until then.
    ws.async_write(net::buffer(writes.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writes.pop_front();
      if (ec) {
        self->writing = false;
        self->writes.clear();
        // A fake that reads nothing learns here that the client has gone.
        self->core->update([&](State& s) { s.connections[self->index].open = false; });
        self->finished = true;
        return;
      }
      // advance runs after each completed write, because close, drop, silence and zero-interval
      // repeats wait for the write queue.
      self->do_write();
      self->advance();
    });
  }

  // Waits, then goes on with the script.
  void wait(std::chrono::milliseconds duration) {
    // While waiting is set advance does nothing; if the timer ends with an error, the script does
    // not go on.
    waiting = true;
    delay.expires_after(duration);
    delay.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->waiting = false;
      if (!ec) self->advance();
    });
  }

  // Runs the actions that can run now; an action that must wait (for the
  // client's messages, for queued writes to finish before closing, for its
  // time to come) is resumed by the read, write or timer handler.
  void advance() {
    // Stops at the end of the script, once the connection is finished, or while a timer runs; the
    // return statements stop it for actions that must wait.
    while (accepted && !finished && !waiting && step < script.size()) {
      const Action& action = script[step];
      switch (action.kind) {
        case Action::Kind::text:
        case Action::Kind::binary:
          enqueue(action.data, action.kind == Action::Kind::binary);
          ++step;
          continue;
        case Action::Kind::repeat:
          // Example with repeat(x, 100ms, 3): copies go out at 0, 100 and 200 ms; at 300 ms
          // repeated equals 3, so it is reset and the script moves on.
          if (action.count != 0 && repeated == action.count) {
            repeated = 0;
            ++step;
            continue;
          }
          // With no interval, one copy is queued per completed write, so the write queue holds at
          // most one copy at a time.
          if (action.interval == std::chrono::milliseconds(0)) {
            if (writing) return;
            enqueue(action.data, false);
            ++repeated;
            continue;
          }
          enqueue(action.data, false);
          ++repeated;
          wait(action.interval);
          return;
        case Action::Kind::pause:
          // The paused flag tells the first visit, which starts the timer, from the return after
          // it, which moves past the pause.
          if (paused) {
            paused = false;
            ++step;
            continue;
          }
          paused = true;
          wait(action.interval);
          return;
        case Action::Kind::await_messages:
          // on_read calls advance after each message, so this step is re-checked until enough
          // messages have arrived.
          if (received < action.count) return;
          ++step;
          continue;
        case Action::Kind::decline:  // only meaningful before the upgrade
          ++step;
          continue;
        case Action::Kind::close:
        case Action::Kind::drop:
        case Action::Kind::silence:
          // Close, drop and silence wait until queued writes are done; do_write's completion calls
          // advance again.
          if (writing) return;
          break;
      }
      ++step;
      finished = true;
      if (action.kind == Action::Kind::close) {
        // The close handshake uses the normal code; the connection is marked closed when it ends,
        // whatever its result.
        ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
          self->core->update([&](State& s) { s.connections[self->index].open = false; });
        });
      } else if (action.kind == Action::Kind::drop) {
        // Drop closes the TCP socket with no close frame and no TLS shutdown.
        beast::get_lowest_layer(ws).close();
      } else {
        // With no operation pending nothing would hold the connection, and
        // releasing it would close the socket: hold it until the fake stops.
        silent = true;
        keep_open = shared_from_this();
        // Cancelling fails the pending read; on_read then sees silent and returns without marking
        // the connection closed.
        beast::get_lowest_layer(ws).socket().cancel();
      }
      return;
    }
  }

  // Index of this connection's entry in State::connections, fixed at accept.
  FakeCore* core;
  const std::size_t index;
  websocket::stream<net::ssl::stream<beast::tcp_stream>> ws;
  net::steady_timer delay;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
  Script script;
  std::size_t step = 0;
  std::size_t repeated = 0;  // sends of the repeat at `step` so far
  bool paused = false;       // the pause at `step` has begun
  bool waiting = false;      // for the timer of a repeat or a pause
  // Messages read on this connection so far; await_messages compares against it.
  std::size_t received = 0;
  // Each entry is the data and whether it goes out as a binary frame.
  std::deque<std::pair<std::string, bool>> writes;
  bool writing = false;
  bool accepted = false;  // the WebSocket handshake is done
  bool finished = false;  // closed, dropped, silent or declined: nothing more is started
  bool silent = false;
  std::shared_ptr<Conn> keep_open;  // silent, or reading nothing
};

namespace {

net::ssl::context make_server_context(const FakeCore::Options& options) {
  net::ssl::context ctx(net::ssl::context::tls_server);
  // Minimum and maximum are set to the same version, so the server speaks only TLS 1.2 when
  // tls12_only is set, and otherwise only TLS 1.3.
  const int version = options.tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
  const char* cert = LOCALHOST_CERT;
  const char* key = LOCALHOST_KEY;
  if (options.certificate == FakeCore::Certificate::othername) {
    cert = OTHERNAME_CERT;
    key = OTHERNAME_KEY;
  } else if (options.certificate == FakeCore::Certificate::selfsigned) {
    cert = SELFSIGNED_CERT;
    key = SELFSIGNED_KEY;
  }
  ctx.use_certificate_chain_file(cert);
  ctx.use_private_key_file(key, net::ssl::context::pem);
  return ctx;
}

}  // namespace

FakeCore::FakeCore() : FakeCore(Options{}) {}

FakeCore::FakeCore(Options options)
    : ssl_ctx(make_server_context(options)),
      ioc(1),
      acceptor(ioc),
      upgrade_delay(options.upgrade_delay),
      on_write(std::move(options.on_write)),
      read_nothing(options.read_nothing) {
  // Port 0 lets the system pick a free port; it is read back after bind.
  const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (read_nothing) {
    // Set on the listener, so that each connection is made with them: a
    // small receive window, and a small segment size, which the client's
    // kernel sizes its send buffer by (on loopback it would hold megabytes).
    acceptor.set_option(net::socket_base::receive_buffer_size(4096));
    // A failure to set the segment size throws from the constructor.
    const int segment = 536;
    if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0)
      throw std::system_error(errno, std::generic_category(), "TCP_MAXSEG");
  }
  acceptor.bind(local);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  do_accept();
  // From here on the acceptor and the connections are used only on this thread, which is why the
  // public calls post their work to it.
  thread = std::thread([this] { ioc.run(); });
}

// The shutdown is posted, so the acceptor and the connections are touched only on the I/O thread.
// ioc.stop ends run, leaving any handlers still queued unrun, and join waits for the thread.
FakeCore::~FakeCore() {
  net::post(ioc, [this] {
    acceptor.close();
    for (auto& weak : conns) {
      if (auto conn = weak.lock()) conn->stop();
    }
    ioc.stop();
  });
  thread.join();
}

// The address ends with "/" after the port.
std::string FakeCore::address() const { return "https://localhost:" + std::to_string(port_) + "/"; }

void FakeCore::set_script(Script script) { set_scripts({std::move(script)}); }

// Scripts are fetched when a connection is accepted, so a change affects only later connections.
void FakeCore::set_scripts(std::vector<Script> list) {
  std::scoped_lock lock(mtx);
  scripts = std::move(list);
}

FakeCore::Script FakeCore::script_for(std::size_t index) const {
  std::scoped_lock lock(mtx);
  if (scripts.empty()) return {};
  // A connection past the end of the list gets the last script: with two scripts, the fifth
  // connection gets scripts[1]. With no scripts, a connection upgrades and just reads.
  return scripts[std::min(index, scripts.size() - 1)];
}

void FakeCore::do_accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Any accept error ends the accept loop.
    if (ec) return;  // closed by the destructor
    socket.set_option(tcp::no_delay(true), ec);  // small messages go out at once
    std::size_t index;
    {
      std::scoped_lock lock(mtx);
      // The state entry is created under the lock before the Conn exists, so entries line up with
      // the order of accepts.
      index = state.connections.size();
      state.connections.emplace_back();
    }
    cv.notify_all();
    auto conn = std::make_shared<Conn>(this, index, std::move(socket), script_for(index));
    // Dead connections are pruned here, so the list grows only with live ones.
    std::erase_if(conns, [](const std::weak_ptr<Conn>& weak) { return weak.expired(); });
    conns.push_back(conn);
    conn->start();
    do_accept();
  });
}

// Every live connection, including one still in its handshakes, gets its own copy of the action.
void FakeCore::act(Action action) {
  net::post(ioc, [this, action = std::move(action)] {
    for (auto& weak : conns) {
      if (auto conn = weak.lock()) conn->add(action);
    }
  });
}

// Waiters are woken after the lock is released; wait_for then checks its predicate against the new
// state.
void FakeCore::update(const std::function<void(State&)>& change) {
  {
    std::scoped_lock lock(mtx);
    change(state);
  }
  cv.notify_all();
}

FakeCore::State FakeCore::snapshot() const {
  std::scoped_lock lock(mtx);
  return state;
}

bool FakeCore::wait_for(const std::function<bool(const State&)>& predicate,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mtx);
  // The predicate is checked under the lock before the first wait and at each wake-up; the result
  // is false only if it still fails when the time-out passes.
  return cv.wait_for(lock, timeout, [&] { return predicate(state); });
}

std::vector<std::string> FakeCore::texts() const {
  std::scoped_lock lock(mtx);
  std::vector<std::string> out;
  out.reserve(state.received.size());
  // Texts from all connections, in the order they were recorded.
  for (const auto& r : state.received) out.push_back(r.text);
  return out;
}

}  // namespace qx_test
