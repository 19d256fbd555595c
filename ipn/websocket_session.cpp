// One connection attempt, step by step in protocol order: run, on_resolve,
// on_connect, on_ssl_handshake, on_websocket_handshake, then the read loop
// (on_read), the write queue (on_send, do_write, on_write) and the closing
// handshake (start_close, on_close).
#include "ipn/websocket_session.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/console.hpp"

namespace quvix::ipn {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

WebSocketClient::Session::Session(WebSocketClient* client, std::uint64_t attempt)
    : client(client),
      attempt(attempt),
      resolver(net::make_strand(client->ioc)),
      ws(net::make_strand(client->ioc), client->ssl_ctx),
      idle_timer(ws.get_executor()),
      close_timer(ws.get_executor()) {}

void WebSocketClient::Session::log(const std::string& text) const {
  if (client->verbose) console::log(text);
}

void WebSocketClient::Session::fail(boost::system::error_code ec, const std::string& title,
                                    bool only_if_empty) {
  console::error(ec.message(), title);
  client->set_reason(attempt, ec.message(), only_if_empty);
}

void WebSocketClient::Session::run() {
  {
    std::scoped_lock lock(client->mtx);
    host = client->host;
    path = client->path;
    port = client->port;
  }
  timeouts = client->timeouts;
  log("[WebSocketClient] Connecting to WebSocket Server <" + host + ":" + port + path + ">...");

  // The server name goes out as SNI and is the name the certificate must match.
  SSL* ssl = ws.next_layer().native_handle();
  ERR_clear_error();
  if (!SSL_set_tlsext_host_name(ssl, host.c_str()) || !SSL_set1_host(ssl, host.c_str())) {
    const boost::system::error_code ec(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
    fail(ec, "ERROR quvix::ipn::WebSocketClient::run()", false);
    return;
  }

  log("[WebSocketClient] Resolving hostname...");
  // Resolved by the attempt's io thread, which has nothing else to do until
  // the name is known. Asio's asynchronous resolution would keep a thread of
  // its own beside every io context for the object's whole life: one more
  // idle thread per connector.
  net::post(resolver.get_executor(), [self = shared_from_this()] {
    if (!self->live()) return;
    boost::system::error_code ec;
    auto results = self->resolver.resolve(self->host, self->port, ec);
    self->on_resolve(ec, std::move(results));
  });
}

void WebSocketClient::Session::on_resolve(boost::system::error_code ec,
                                          net::ip::tcp::resolver::results_type results) {
  if (!live()) return;
  if (ec) return fail(ec, "ERROR quvix::ipn::WebSocketClient::on_resolve()", false);
  log("[WebSocketClient] Hostname resolved");
  beast::get_lowest_layer(ws).expires_after(timeouts.connect);
  log("[WebSocketClient] Connecting to server...");
  beast::get_lowest_layer(ws).async_connect(
      results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
}

void WebSocketClient::Session::on_connect(boost::system::error_code ec, net::ip::tcp::endpoint) {
  if (!live()) return;
  if (ec) return fail(ec, "ERROR quvix::ipn::WebSocketClient::on_connect()", false);
  log("[WebSocketClient] Connected to server");
  beast::get_lowest_layer(ws).expires_after(timeouts.tls_handshake);
  log("[WebSocketClient] Performing SSL handshake...");
  ws.next_layer().async_handshake(net::ssl::stream_base::client,
                                  beast::bind_front_handler(&Session::on_ssl_handshake, shared_from_this()));
}

void WebSocketClient::Session::on_ssl_handshake(boost::system::error_code ec) {
  if (!live()) return;
  if (ec) return fail(ec, "ERROR quvix::ipn::WebSocketClient::on_ssl_handshake()", false);
  log("[WebSocketClient] SSL Handshake is done");
  beast::get_lowest_layer(ws).expires_never();
  // The handshake time-out bounds the opening and the closing handshakes;
  // the idle time-out with its keep-alive pings is watched by this session
  // (watch_idle).
  websocket::stream_base::timeout option{};
  option.handshake_timeout = timeouts.handshake;
  option.idle_timeout = websocket::stream_base::none();
  option.keep_alive_pings = false;
  ws.set_option(option);
  log("[WebSocketClient] Performing WebSocket handshake...");
  ws.async_handshake(host + ":" + port, path,
                     beast::bind_front_handler(&Session::on_websocket_handshake, shared_from_this()));
}

void WebSocketClient::Session::on_websocket_handshake(boost::system::error_code ec) {
  if (!live()) return;
  if (ec) {
    fail(ec, "ERROR quvix::ipn::WebSocketClient::on_websocket_handshake()", false);
    return end_if_idle();
  }
  opened = true;
  client->state = OPEN;
  log("[WebSocketClient] Connection to WebSocket Server <" + host + path + "> at port <" + port +
      "> established successfully");
  if (client->on_open_callback && !client->destroying) client->on_open_callback(client);
  reading = true;
  ws.control_callback([this](websocket::frame_type, beast::string_view) { last_heard = std::chrono::steady_clock::now(); });
  last_heard = std::chrono::steady_clock::now();
  watch_idle(last_heard + timeouts.idle / 2);
  // A message is read piece by piece, so that a long one counts as heard
  // while it comes in.
  ws.async_read_some(buffer, 0, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void WebSocketClient::Session::on_read(boost::system::error_code ec, std::size_t) {
  if (!live()) return;
  if (ec) {
    reading = false;
    client->input_at_hand = false;
    idle_timer.cancel();
    if (cut == Cut::idle) ec = beast::error::timeout;
    if (cut != Cut::none && cut != Cut::idle) {
      // A consequence of the cut, which has been reported.
    } else if (ec == websocket::error::closed && client->set_reason(attempt, "Normally closed by server", true)) {
      log("[WebSocketClient] Reading failed: connection is normally closed by server");
    } else {
      fail(ec, "ERROR quvix::ipn::WebSocketClient::on_read()", true);
    }
    // Nothing more is read; a write that the peer does not take would keep
    // the attempt for ever.
    if (writing && !closing && cut == Cut::none) cut_connection(Cut::read_ended);
    return end_if_idle();
  }
  last_heard = std::chrono::steady_clock::now();
  note_input_at_hand();
  if (ws.is_message_done()) {
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    client->notify_message(message);
  }
  ws.async_read_some(buffer, 0, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void WebSocketClient::Session::watch_idle(std::chrono::steady_clock::time_point at) {
  idle_timer.expires_at(at);
  idle_timer.async_wait(beast::bind_front_handler(&Session::on_idle_timer, shared_from_this()));
}

// Quiet for half the idle time: a ping. Nothing received since the ping for
// the other half, or the ping still not written by then (it waits behind
// writes the peer does not take, so it cannot have been answered): the
// connection is closed, and the pending read ends with the time-out error.
// Whatever the write side does, the connection ends at the latest once
// nothing has been received for the whole idle time.
void WebSocketClient::Session::on_idle_timer(boost::system::error_code ec) {
  if (ec || !live() || !reading || closing || cut != Cut::none) return;
  const auto now = std::chrono::steady_clock::now();
  const auto half = timeouts.idle / 2;
  if (pinged && !ping_in_flight && last_heard >= pinged_at) pinged = false;
  if (now >= last_heard + timeouts.idle || (pinged && now >= pinged_at + half)) return cut_connection(Cut::idle);
  if (!pinged && now >= last_heard + half) send_ping(now);
  watch_idle(std::min(last_heard + timeouts.idle, pinged ? pinged_at + half : last_heard + half));
}

void WebSocketClient::Session::send_ping(std::chrono::steady_clock::time_point now) {
  pinged = true;
  pinged_at = now;
  ping_in_flight = true;
  ws.async_ping({}, [self = shared_from_this()](boost::system::error_code) {
    // A ping that cannot be written shows in the read.
    self->ping_in_flight = false;
    if (self->close_wanted) self->begin_close();
  });
}

void WebSocketClient::Session::cut_connection(Cut why) {
  cut = why;
  idle_timer.cancel();
  beast::get_lowest_layer(ws).close();
}

void WebSocketClient::Session::post_send(std::shared_ptr<const std::string> text) {
  net::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text)] { self->on_send(text); });
}

void WebSocketClient::Session::on_send(const std::shared_ptr<const std::string>& text) {
  // A text posted while an earlier attempt was open may reach this one before
  // its WebSocket is open, or after the attempt has ended.
  if (!live() || !opened || !reading || cut != Cut::none) return;
  std::size_t queued = 0;
  {
    std::scoped_lock lock(write_mtx);
    if (write_queue.size() < MAX_UNSENT_MESSAGES) {
      write_queue.push_back(text);
      queued = write_queue.size();
    }
  }
  if (queued == 0) {
    // The server takes nothing of what is written: a dead connection, which
    // would otherwise hold every later text.
    fail(net::error::no_buffer_space, "ERROR quvix::ipn::WebSocketClient::on_send()", true);
    return cut_connection(Cut::overflow);
  }
  if (queued == 1) do_write();
}

void WebSocketClient::Session::do_write() {
  // Once the closing handshake has begun no further message may be started.
  if (closing) return;
  std::scoped_lock lock(write_mtx);
  if (write_queue.empty()) return;
  writing = true;
  ws.async_write(net::buffer(*write_queue.front()),
                 beast::bind_front_handler(&Session::on_write, shared_from_this()));
}

void WebSocketClient::Session::on_write(boost::system::error_code ec, std::size_t) {
  if (!live()) return;
  writing = false;
  if (ec) {
    if (cut == Cut::none) fail(ec, "ERROR quvix::ipn::WebSocketClient::on_write()", true);
    return end_if_idle();
  }
  {
    std::scoped_lock lock(write_mtx);
    write_queue.pop_front();
  }
  if (reading) do_write();
  end_if_idle();
}

// The WebSocket layer keeps its handshake and keep-alive timer armed after a
// failure, and the io context would run until it expires (up to the 10 s
// handshake time-out after a declined upgrade). Once nothing of the attempt
// is in flight any more the attempt is over: stop the io context so that it
// ends now and the owner can connect again within its one-second pass.
void WebSocketClient::Session::end_if_idle() {
  if (!reading && !writing && !closing) client->ioc.stop();
}

void WebSocketClient::Session::start_close() {
  net::post(ws.get_executor(), [self = shared_from_this()] {
    if (!self->live() || !self->opened || self->close_asked || self->cut != Cut::none || !self->ws.is_open())
      return;
    // The closing handshake waits behind the write in flight, which a peer
    // that reads nothing never lets finish, and then for the peer's answer:
    // the handshake time-out bounds it all.
    self->close_asked = true;
    self->close_timer.expires_after(self->timeouts.handshake);
    self->close_timer.async_wait(beast::bind_front_handler(&Session::on_close_deadline, self));
    // No close may start while a ping is being written.
    if (self->ping_in_flight) {
      self->close_wanted = true;
      return;
    }
    self->begin_close();
  });
}

void WebSocketClient::Session::on_close_deadline(boost::system::error_code ec) {
  if (ec || !live() || cut != Cut::none) return;
  fail(beast::error::timeout, "ERROR quvix::ipn::WebSocketClient::on_close()", true);
  cut_connection(Cut::close_deadline);
}

void WebSocketClient::Session::begin_close() {
  close_wanted = false;
  if (!live() || closing || cut != Cut::none || !ws.is_open()) return;
  closing = true;
  idle_timer.cancel();
  ws.async_close(websocket::close_code::normal, beast::bind_front_handler(&Session::on_close, shared_from_this()));
}

void WebSocketClient::Session::on_close(boost::system::error_code ec) {
  if (!live()) return;
  close_timer.cancel();
  if (cut != Cut::none) {
    // The deadline or the write bound ended it, and said so.
  } else if (ec) {
    fail(ec, "ERROR quvix::ipn::WebSocketClient::on_close()", true);
  } else {
    client->set_reason(attempt, "Normally closed by client", true);
    log("[WebSocketClient] WebSocket connection is closed gracefully");
  }
  client->ioc.stop();
}

void WebSocketClient::Session::note_input_at_hand() {
  SSL* ssl = ws.next_layer().native_handle();
  client->input_at_hand = SSL_has_pending(ssl) == 1 || BIO_pending(SSL_get_rbio(ssl)) > 0;
}

void WebSocketClient::Session::abandon() {
  idle_timer.cancel();
  close_timer.cancel();
  beast::get_lowest_layer(ws).close();
}

}  // namespace quvix::ipn
