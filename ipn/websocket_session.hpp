// One connection attempt of a WebSocketClient: name resolution, TCP connect,
// TLS handshake, WebSocket handshake, then one read pending at a time and the
// queued texts written one at a time, in order, until the connection fails or
// is closed.
//
// The attempt is a chain of asynchronous steps on the client's io context;
// each handler begins with its error check, and a failed step reports the
// error, records the reason and starts nothing more. Pending operations hold
// the session through shared pointers. Every handler first asks the client
// whether its attempt is still the live one and does nothing when it is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "ipn/websocket_client.hpp"

namespace quvix::ipn {

class WebSocketClient::Session : public boost::enable_shared_from_this<WebSocketClient::Session> {
 public:
  using tcp_stream_type = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor,
                                                     boost::beast::unlimited_rate_policy>;
  using ws_type = boost::beast::websocket::stream<boost::asio::ssl::stream<tcp_stream_type>, true>;

  Session(WebSocketClient* client, std::uint64_t attempt);

  // On the caller of connect, before the io thread starts: sets the server
  // name and starts resolving.
  void run();

  void on_resolve(boost::system::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
  void on_connect(boost::system::error_code ec, boost::asio::ip::tcp::endpoint endpoint);
  void on_ssl_handshake(boost::system::error_code ec);
  void on_websocket_handshake(boost::system::error_code ec);
  void on_read(boost::system::error_code ec, std::size_t bytes);
  void on_send(const std::shared_ptr<const std::string>& text);
  void do_write();
  void on_write(boost::system::error_code ec, std::size_t bytes);
  void on_close(boost::system::error_code ec);
  void on_idle_timer(boost::system::error_code ec);
  void on_close_deadline(boost::system::error_code ec);

  // Posts the start of the closing handshake (code 1000) to the stream's strand.
  void start_close();
  // Posts a text to the stream's strand for on_send.
  void post_send(std::shared_ptr<const std::string> text);
  // Closes the TCP connection of an ended attempt. Only while no thread runs
  // the io context.
  void abandon();

 private:
  bool live() const { return client->is_live(attempt); }
  // After each read: whether received bytes wait in the TLS layer, so that
  // another message may follow without waiting for the network; told to the
  // client.
  void note_input_at_hand();
  // Why the session ended the connection itself, by closing its socket. The
  // reads, writes and close that this makes fail are its consequences, not
  // failures of their own: only the cause is reported.
  enum class Cut {
    none,
    idle,            // the idle time-out: reported by on_read, as the time-out error
    read_ended,      // reading failed while a write was still in flight
    close_deadline,  // the close asked for took longer than the handshake time-out
    overflow,        // more than MAX_UNSENT_MESSAGES texts waited to be written
  };

  void watch_idle(std::chrono::steady_clock::time_point at);
  void send_ping(std::chrono::steady_clock::time_point now);
  void cut_connection(Cut why);
  void begin_close();
  void end_if_idle();
  void log(const std::string& text) const;
  // Error block; the reason is set whatever it held (`only_if_empty` false) or
  // only while it is empty.
  void fail(boost::system::error_code ec, const std::string& title, bool only_if_empty);

  WebSocketClient* client;
  const std::uint64_t attempt;
  boost::asio::ip::basic_resolver<boost::asio::ip::tcp, boost::asio::any_io_executor> resolver;
  ws_type ws;
  boost::beast::basic_flat_buffer<std::allocator<char>> buffer;
  std::string host;
  std::string path;
  std::string port;
  Timeouts timeouts;
  std::deque<std::shared_ptr<const std::string>> write_queue;  // front: the write in flight
  std::mutex write_mtx;
  // Keep-alive of the open connection: a ping after half the idle time
  // without anything received, the end of the connection after the other
  // half. Kept here rather than by the WebSocket layer, which re-arms its
  // timer (a system call) for every message read, and which would wait for
  // as long as a write the peer does not take.
  boost::asio::steady_timer idle_timer;
  // Bounds a close asked for, however it goes.
  boost::asio::steady_timer close_timer;

  // Touched only on the stream's strand.
  bool opened = false;   // the WebSocket handshake has succeeded
  bool reading = false;  // a read is pending
  bool writing = false;  // a write is in flight
  bool closing = false;  // the closing handshake has been started
  bool close_asked = false;  // start_close has run: the close deadline runs
  std::chrono::steady_clock::time_point last_heard;  // last bytes or control frame received
  std::chrono::steady_clock::time_point pinged_at;
  bool pinged = false;          // a keep-alive ping was started and has not been answered
  bool ping_in_flight = false;  // that ping is not written yet
  bool close_wanted = false;    // the close waits for the ping being written
  Cut cut = Cut::none;
};

}  // namespace quvix::ipn
