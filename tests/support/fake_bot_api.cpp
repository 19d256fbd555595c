// The fake Bot API; see fake_bot_api.hpp.
//
// A plain blocking server: one thread accepts, and every connection gets a
// thread of its own that reads a request, answers it (waiting as long as a
// long poll or a delay fault says) and reads the next. All state sits under
// one mutex; one condition variable wakes long polls, delays and wait_for.
// Stopping sets a flag, wakes every wait, shuts the sockets down (which ends
// blocked reads) and joins the threads.
#include "fake_bot_api.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

namespace qx_test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using tcp = asio::ip::tcp;

// answer() replies with this status and an error body whose description is the given text. The
// method itself never runs.
FakeFault FakeFault::server_error(int status, std::string description) {
    FakeFault fault;
    fault.kind = Kind::Status;
    fault.status = status;
    fault.text = std::move(description);
    return fault;
}

// The 429 body carries retry_after under "parameters", and the description repeats the seconds;
// for example, 5 gives "Too Many Requests: retry after 5".
FakeFault FakeFault::too_many_requests(int retry_after_seconds) {
    FakeFault fault;
    fault.kind = Kind::TooManyRequests;
    fault.status = 429;
    fault.retry_after = retry_after_seconds;
    fault.text = "Too Many Requests: retry after " + std::to_string(retry_after_seconds);
    return fault;
}

// answer() waits this long on the condition variable, which releases the mutex, and then runs the
// method normally. Only a stop cuts the wait short.
FakeFault FakeFault::delay(std::chrono::milliseconds delay) {
    FakeFault fault;
    fault.kind = Kind::Delay;
    fault.wait = delay;
    return fault;
}

// serve() closes the connection without writing anything. The call is still recorded, with status
// 0.
FakeFault FakeFault::drop() {
    FakeFault fault;
    fault.kind = Kind::Drop;
    fault.status = 0;
    return fault;
}

// The listed 1xx statuses are written in order before the method's real answer.
FakeFault FakeFault::interim(std::vector<int> statuses) {
    FakeFault fault;
    fault.kind = Kind::Interim;
    fault.interim_statuses = std::move(statuses);
    return fault;
}

// The body and status are sent as text/html, bypassing both the method and the JSON envelope.
FakeFault FakeFault::raw(int status, std::string body) {
    FakeFault fault;
    fault.kind = Kind::Raw;
    fault.status = status;
    fault.text = std::move(body);
    return fault;
}

// The method runs normally and its response is written twice on the same connection.
FakeFault FakeFault::twice() {
    FakeFault fault;
    fault.kind = Kind::Twice;
    return fault;
}

// The given bytes follow the method's response in the same write.
FakeFault FakeFault::trailing(std::string bytes) {
    FakeFault fault;
    fault.kind = Kind::Trailing;
    fault.text = std::move(bytes);
    return fault;
}

// Instead of any answer, "100 Continue" lines are written for the duration and then the connection
// is closed. The call's status stays 0.
FakeFault FakeFault::interim_flood(std::chrono::milliseconds duration) {
    FakeFault fault;
    fault.kind = Kind::InterimFlood;
    fault.wait = duration;
    return fault;
}

// Like interim_flood, but after a chunked 200 header it writes one-byte chunks, each carrying an
// extension of `extension` 'x' bytes.
FakeFault FakeFault::chunk_flood(std::chrono::milliseconds duration, std::size_t extension) {
    FakeFault fault;
    fault.kind = Kind::ChunkFlood;
    fault.wait = duration;
    fault.extension = extension;
    return fault;
}

// Taken by serve() once the request header is read. The server waits this long before reading the
// body.
FakeFault FakeFault::stall_body(std::chrono::milliseconds pause) {
    FakeFault fault;
    fault.kind = Kind::StallBody;
    fault.wait = pause;
    return fault;
}

namespace {

// Seconds since the Unix epoch, used for the "date" and "edit_date" fields.
std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A '%' is decoded only when two hex digits follow it; any other '%' is kept as is. With
// plus_is_blank, as for form fields, '+' becomes a space. Tokens in the path are decoded with it
// off, so a '+' in a token survives.
std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_blank) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // For example, "%2F" gives '/', and i then skips past the two digits.
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits on '&' and skips empty fields such as the one in "a=1&&b=2". A field without '=' gets an
// empty string, and a repeated key keeps its last value. Values are always strings, which is why
// int_param also accepts strings.
void add_form_fields(std::string_view form, json& params) {
    while (!form.empty()) {
        const auto amp = form.find('&');
        const auto field = form.substr(0, amp);
        form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        if (field.empty()) continue;
        const auto eq = field.find('=');
        params[percent_decode(field.substr(0, eq), true)] =
            eq == std::string_view::npos ? std::string() : percent_decode(field.substr(eq + 1), true);
    }
}

// A parameter that is a JSON number or a form field holding one.
std::optional<std::int64_t> int_param(const json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) {
        try {
            std::size_t used = 0;
            const auto value = std::stoll(it->get<std::string>(), &used);
            // A string counts only when stoll consumes all of it: "42" gives 42, while "42x" and
            // "" give nothing.
            if (used == it->get<std::string>().size()) return value;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Only a JSON string qualifies, so a number sent as text or sticker is treated as absent.
std::optional<std::string> string_param(const json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json error_body(int code, const std::string& description) {
    return {{"ok", false}, {"error_code", code}, {"description", description}};
}

// Name fields are left out when empty, so a chat carries only the ones that were set.
json chat_json(const FakeChat& chat) {
    json value = {{"id", chat.id}, {"type", chat.type}};
    if (!chat.first_name.empty()) value["first_name"] = chat.first_name;
    if (!chat.username.empty()) value["username"] = chat.username;
    if (!chat.title.empty()) value["title"] = chat.title;
    return value;
}

// When the chat id is not positive, the sender takes the fixed id 777000 instead of the chat's id.
json sender_json(const FakeChat& chat) {
    json value = {{"id", chat.id > 0 ? chat.id : 777000}, {"is_bot", false}, {"language_code", "en"}};
    if (!chat.first_name.empty()) value["first_name"] = chat.first_name;
    if (!chat.username.empty()) value["username"] = chat.username;
    return value;
}

// What one request is answered with.
struct Answer {
    // A drop leaves this at 0. For floods the recorded status is forced to 0 whatever this says.
    int status = 200;
    std::string body;
    // Set only by a Drop fault; serve() then closes without writing.
    bool drop = false;
    // False only for Raw faults, which switch the content type to text/html.
    bool json_body = true;
    std::vector<int> interim = {};  // 1xx answers sent before this one
    std::optional<FakeFault> shape = {};  // how the answer is sent, when not plainly
    std::size_t call = std::string::npos;  // index of the recorded call
};

// "/bot<token>/<method>[?query]" -> method
std::string method_of(std::string_view target) {
    // Skips the first four characters before looking for the slash after the token. For example,
    // "/bot1:x/getMe?a=1" gives "getMe", and a path with no such slash gives "". serve() uses this
    // to find StallBody faults before the body has arrived.
    const std::string_view path = target.substr(0, target.find('?'));
    const auto slash = path.find('/', 4);
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
}

}  // namespace

// Everything the fake runs on: the accept thread, one thread per session, and all the state the
// mutex guards.
struct FakeBotApi::Server {
    // Kept in a std::list, whose nodes never move, so the serving thread can hold a reference to
    // its Session until reap_finished joins it.
    struct Session {
        std::thread thread;
        std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
        // The raw descriptor lets other threads shutdown() the socket to end a blocked read
        // without touching the TLS stream.
        int fd = -1;
        // serve() sets this, under the mutex, as its last step. reap_finished joins only sessions
        // marked this way.
        bool done = false;
        // When set, the session ends as soon as its next request header arrives, before that
        // request is answered.
        bool close_at_next_request = false;
    };

    explicit Server(FakeBotApiOptions opts);
    ~Server();

    void accept_loop();
    void serve(Session& session);
    // Sends `reply`, shaped as its fault says; false when the connection
    // is to be closed.
    bool send_answer(asio::ssl::stream<tcp::socket>& stream, const http::request<http::string_body>& request,
                     const Answer& reply, boost::system::error_code& ec);
    void flood(asio::ssl::stream<tcp::socket>& stream, const FakeFault& fault, boost::system::error_code& ec);
    // Waits up to `pause`, less when the server stops.
    void pause_for(std::chrono::milliseconds pause);
    void reap_finished();
    Answer answer(const http::request<http::string_body>& request, std::chrono::steady_clock::time_point received);
    Answer answer_method(std::unique_lock<std::mutex>& lock, const std::string& method, const json& params);
    Answer get_updates(std::unique_lock<std::mutex>& lock, const json& params);
    Answer send(const std::string& method, const json& params);
    std::size_t record(FakeCall call);
    void set_status(std::size_t index, int status);
    std::int64_t push(json update);
    json message_json(const FakeChat& chat, bool with_sender);
    // With the mutex held: a 429 when a send to the chat now would pass a
    // limit; else nothing, and the send counts against them.
    std::optional<Answer> over_limits(std::int64_t chat_id);

    // Never changes after construction, so the public accessors read it without the mutex.
    const FakeBotApiOptions options;
    // The number before the ':' in the token, or 1 when it is not a number.
    const std::int64_t bot_id;

    asio::io_context io;  // never run: every operation here is blocking
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    // Fixed after construction. sit_out_refusal listens on this same port again.
    unsigned short port = 0;
    std::thread acceptor_thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Once set, every wait on changed returns and flood loops stop.
    bool stopping = false;
    std::list<Session> sessions;
    // Counts only connections that became sessions, not those closed during a refusal.
    std::size_t accepted = 0;
    // Pending updates in push order. getUpdates deletes those below a positive offset.
    std::deque<json> updates;
    // The id given to an update pushed without one. push raises it above any explicit id.
    std::int64_t next_update_id = 1000;
    std::int32_t next_message_id = 1;
    // One queue per method; each routed call takes at most one fault, from the front.
    std::map<std::string, std::deque<FakeFault>> faults;
    // Chats to which sends answer 403.
    std::set<std::int64_t> blocked;
    // Every request that reached routing, in arrival order. Answer::call holds absolute indices,
    // so they stay valid across clear_calls.
    std::vector<FakeCall> calls;
    std::size_t calls_base = 0;  // index of calls[0] among all calls ever recorded

    // Outages.
    void listen(unsigned short on_port);
    bool bad_gateway() const { return std::chrono::steady_clock::now() < bad_gateway_until; }
    static Answer bad_gateway_answer();
    // Closes the acceptor until the refusal ends, then listens again; false
    // when the server stops meanwhile.
    bool sit_out_refusal(std::unique_lock<std::mutex>& lock);
    // Until this moment, every routed request and every pending long poll answers 502.
    std::chrono::steady_clock::time_point bad_gateway_until{};
    // While refusing is set, the acceptor stays closed until this moment.
    std::chrono::steady_clock::time_point refused_until{};
    bool refusing = false;

    // The limits model: for each bucket, when it would be full again were
    // it not for bursts (the generic cell rate algorithm's arrival time).
    std::optional<FakeLimits> limits;
    // Keyed by chat id; group_cells only ever gets negative ids.
    std::map<std::int64_t, std::chrono::steady_clock::time_point> chat_cells, group_cells;
    std::chrono::steady_clock::time_point all_cell{};
    // How many sends the limits model refused.
    std::size_t over_limit_count = 0;
};

// bot_id is initialised from options, which works only because options is declared first and
// members are initialised in declaration order.
FakeBotApi::Server::Server(FakeBotApiOptions opts)
    : options(std::move(opts)), bot_id([this] {
          try {
              // "123:abc" gives 123. stoll reads leading digits, so a token without ':' uses its
              // leading number, and a non-numeric one falls back to 1.
              return std::stoll(options.token.substr(0, options.token.find(':')));
          } catch (const std::exception&) {
              return 1LL;
          }
      }()) {
    // The floor is TLS 1.2. With renegotiate set, the ceiling is also 1.2, since TLS 1.3 has no
    // renegotiation for send_answer to request.
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    if (options.renegotiate) SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.use_certificate_chain_file(options.cert_file);
    tls.use_private_key_file(options.key_file, asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, which the next line reads back.
    listen(0);
    port = acceptor.local_endpoint().port();
    // Started last, once the acceptor listens and port is known.
    acceptor_thread = std::thread([this] { accept_loop(); });
}

// The order matters. stopping is set first so the woken accept and every wait see it. The accept
// thread is joined before sessions are walked, so no new session can appear. Each socket is then
// shut down to end blocked reads before its thread is joined.
FakeBotApi::Server::~Server() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    // A connection of our own wakes the blocking accept.
    {
        boost::system::error_code ignored;
        tcp::socket wake(io);
        // A failed connect is ignored. During a refusal the acceptor is closed, and the accept
        // thread waits on changed, which the notify above has already woken.
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ignored);
        acceptor_thread.join();
    }
    // Pointers into the list stay valid without the lock because only reap_finished removes nodes,
    // and it runs on the accept thread, now joined.
    std::vector<std::thread*> threads;
    {
        std::lock_guard lock(mutex);
        for (auto& session : sessions) {
            ::shutdown(session.fd, SHUT_RDWR);
            threads.push_back(&session.thread);
        }
    }
    // The joins run without the mutex, which each serving thread takes as it finishes.
    for (auto* thread : threads) thread->join();
}

// Each accepted socket becomes a session with its own thread. The loop ends on a stop or an accept
// error.
void FakeBotApi::Server::accept_loop() {
    for (;;) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        // Finished sessions are joined here, between accepts, so their threads do not pile up over
        // a long test.
        reap_finished();
        std::unique_lock lock(mutex);
        // The destructor's wake connection lands here and is dropped along with socket.
        if (stopping || ec) return;
        // A refusal's wake connection is closed here, and the acceptor stays shut until the
        // refusal ends.
        if (refusing) {
            socket.close(ec);
            if (!sit_out_refusal(lock)) return;
            continue;
        }
        ++accepted;
        auto& session = sessions.emplace_back();
        // The descriptor is read before the socket moves into the TLS stream.
        session.fd = socket.native_handle();
        session.stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
        // The thread starts while the mutex is held, so serve() cannot mark the session done
        // before its fields are set.
        session.thread = std::thread([this, &session] { serve(session); });
    }
}

// Moves done sessions out under the lock, then joins them without it. Their threads have already
// finished, so the joins return promptly.
void FakeBotApi::Server::reap_finished() {
    std::list<Session> finished;
    {
        std::lock_guard lock(mutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            const auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), sessions, it);
            it = next;
        }
    }
    for (auto& session : finished) session.thread.join();
}

// Each loop pass handles one request: read the header, check close-at-next-request and a stall
// fault, read the body, answer, write, then mark the call as written.
void FakeBotApi::Server::serve(Session& session) {
    auto& stream = *session.stream;
    boost::system::error_code ec;
    // A failed handshake skips the loop and goes straight to shutdown.
    stream.handshake(asio::ssl::stream_base::server, ec);
    beast::flat_buffer buffer;
    while (!ec) {
        http::request_parser<http::string_body> parser;
        // Bodies up to 16 MiB are accepted; a larger one fails the read and ends the session.
        parser.body_limit(16 * 1024 * 1024);
        http::read_header(stream, buffer, parser, ec);
        if (ec) break;
        std::chrono::milliseconds stall{0};
        {
            std::lock_guard lock(mutex);
            if (session.close_at_next_request) break;
            auto it = faults.find(method_of(parser.get().target()));
            // Only a StallBody fault at the front of the queue is taken here. Any other kind is
            // left for answer().
            if (it != faults.end() && !it->second.empty() && it->second.front().kind == FakeFault::Kind::StallBody) {
                stall = it->second.front().wait;
                it->second.pop_front();
            }
        }
        // The pause waits on changed, releasing the mutex, and a stop ends it early.
        if (stall.count() > 0) pause_for(stall);
        http::read(stream, buffer, parser, ec);
        if (ec) break;
        const auto& request = parser.get();
        // The receipt time is taken after the whole body has arrived, so it includes any stall.
        const Answer reply = answer(request, std::chrono::steady_clock::now());
        if (reply.drop) break;
        const bool go_on = send_answer(stream, request, reply, ec);
        {
            std::lock_guard lock(mutex);
            // If clear_calls ran while the answer was being written, the index is below calls_base
            // and the call is skipped.
            if (reply.call != std::string::npos && reply.call >= calls_base) calls[reply.call - calls_base].written = true;
        }
        // Wakes wait_for callers that watch the written flag.
        changed.notify_all();
        // The session ends after a flood, a write error, or a request without keep-alive.
        if (!go_on || ec || !request.keep_alive()) break;
        if (options.renegotiate) pause_for(options.renegotiation_pause);
    }
    ::shutdown(session.fd, SHUT_RDWR);
    // The socket has been shut down without a TLS close_notify. Setting done lets reap_finished
    // join this thread, which frees the Session and its stream.
    std::lock_guard lock(mutex);
    session.done = true;
}

// A flood replaces the whole answer. Otherwise the order is: interim lines, optional
// renegotiation, then the response, shaped by a Trailing or Twice fault when present.
bool FakeBotApi::Server::send_answer(asio::ssl::stream<tcp::socket>& stream,
                                     const http::request<http::string_body>& request, const Answer& reply,
                                     boost::system::error_code& ec) {
    if (reply.shape && (reply.shape->kind == FakeFault::Kind::InterimFlood ||
                        reply.shape->kind == FakeFault::Kind::ChunkFlood)) {
        flood(stream, *reply.shape, ec);
        return false;
    }
    for (const int status : reply.interim) {
        http::response<http::empty_body> early(static_cast<http::status>(status), request.version());
        if (status == 103) early.set(http::field::link, "</static/app.css>; rel=preload; as=style");
        http::write(stream, early, ec);
        if (ec) return false;
    }
    if (options.renegotiate) {
        // Sends the HelloRequest; the client's answer to it is read with
        // the next request.
        if (SSL_renegotiate(stream.native_handle()) != 1) return false;
        // Drives the renegotiation from the server side; an error ends the connection before the
        // response is sent.
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return false;
    }
    http::response<http::string_body> response(static_cast<http::status>(reply.status), request.version());
    response.set(http::field::server, "qx-fake-bot-api");
    response.set(http::field::content_type, reply.json_body ? "application/json" : "text/html");
    response.keep_alive(request.keep_alive());
    response.body() = reply.body;
    response.prepare_payload();
    // The response and the extra bytes are serialised into one buffer and sent in one write, so
    // the bytes arrive directly after the body.
    if (reply.shape && reply.shape->kind == FakeFault::Kind::Trailing) {
        std::ostringstream text;
        text << response << reply.shape->text;
        asio::write(stream, asio::buffer(text.str()), ec);
        // The connection stays open, so the extra bytes sit in the stream ahead of anything sent
        // later.
        return true;
    }
    if (reply.shape && reply.shape->kind == FakeFault::Kind::Twice) {
        // Without Nagle's delay, which would hold the second copy back
        // until the client's next request acknowledges the first.
        stream.next_layer().set_option(tcp::no_delay(true), ec);
        if (!ec) http::write(stream, response, ec);
    }
    // Runs for every plain response, and a second time for Twice.
    if (!ec) http::write(stream, response, ec);
    return true;
}

// Writes about 16 KiB blocks until the duration passes, a write fails, or the server stops.
// send_answer then reports that the connection must close.
void FakeBotApi::Server::flood(asio::ssl::stream<tcp::socket>& stream, const FakeFault& fault,
                               boost::system::error_code& ec) {
    // A send buffer of megabytes keeps the client's socket full through
    // this thread's pauses: the client never waits for the next byte.
    const int megabytes = 8 * 1024 * 1024;
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &megabytes, sizeof megabytes);
    std::string block;
    if (fault.kind == FakeFault::Kind::InterimFlood) {
        while (block.size() < 16 * 1024) block += "HTTP/1.1 100 Continue\r\n\r\n";
    } else {
        asio::write(stream,
                    asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n")),
                    ec);
        // With extension 3, each chunk is "1;xxx\r\nx\r\n": one byte of body and three bytes of
        // extension, so the bytes on the wire grow much faster than the body.
        const std::string chunk = "1;" + std::string(fault.extension, 'x') + "\r\nx\r\n";
        while (block.size() < 16 * 1024) block += chunk;
    }
    const auto until = std::chrono::steady_clock::now() + fault.wait;
    while (!ec && std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex);
            // A stop is checked between blocks. A write blocked on a full buffer ends when the
            // destructor shuts the socket down.
            if (stopping) return;
        }
        asio::write(stream, asio::buffer(block), ec);
    }
}

void FakeBotApi::Server::pause_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    changed.wait_until(lock, std::chrono::steady_clock::now() + pause, [this] { return stopping; });
}

// Called with the mutex held. It returns the absolute index: with calls_base 5 and two stored
// calls, the new call is 7.
std::size_t FakeBotApi::Server::record(FakeCall call) {
    calls.push_back(std::move(call));
    changed.notify_all();
    return calls_base + calls.size() - 1;
}

// Indices below calls_base belong to cleared calls and are ignored.
void FakeBotApi::Server::set_status(std::size_t index, int status) {
    if (index >= calls_base) calls[index - calls_base].status = status;
    changed.notify_all();
}

// Merges query and body into one params object and records the call. Then, in this order, it
// applies the bad-gateway window, the token check and the method's next fault before running the
// method. A bad path or body is rejected before recording, so it leaves no call behind.
Answer FakeBotApi::Server::answer(const http::request<http::string_body>& request,
                                  std::chrono::steady_clock::time_point received) {
    const std::string_view target = request.target();
    const auto query = target.find('?');
    const std::string_view path = target.substr(0, query);
    json params = json::object();
    // Query fields go in first, so body fields with the same name overwrite them.
    if (query != std::string_view::npos) add_form_fields(target.substr(query + 1), params);

    static constexpr std::string_view PREFIX = "/bot";
    const auto slash = path.find('/', PREFIX.size());
    // A target not under "/bot", or with no slash after the token, answers 404 and is not
    // recorded.
    if (path.substr(0, PREFIX.size()) != PREFIX || slash == std::string_view::npos)
        return {404, error_body(404, "Not Found").dump()};
    // The token is decoded with '+' kept, unlike form fields.
    const std::string token = percent_decode(path.substr(PREFIX.size(), slash - PREFIX.size()), false);
    const std::string method(path.substr(slash + 1));

    const std::string_view content_type = request[http::field::content_type];
    const std::string& body = request.body();
    // Only the prefix is compared, so "application/json; charset=utf-8" also matches. An empty
    // JSON body adds nothing.
    if (content_type.substr(0, 16) == "application/json" && !body.empty()) {
        // With exceptions off, bad JSON yields a discarded value, which is not an object and so
        // gets the 400.
        const auto parsed = json::parse(body, nullptr, false);
        if (!parsed.is_object()) return {400, error_body(400, "Bad Request: invalid JSON body").dump()};
        params.update(parsed);
    } else if (content_type.substr(0, 33) == "application/x-www-form-urlencoded") {
        add_form_fields(body, params);
    } else if (!body.empty()) {
        // Any other content type with a body is refused. Without a body, the params come from the
        // query alone.
        return {400, error_body(400, "Bad Request: unsupported body").dump()};
    }

    std::unique_lock lock(mutex);
    const bool authorized = token == options.token;
    // Recorded with status 0 before the outcome is known; set_status fills it in below.
    const auto index = record({method, params, authorized, 0, received});
    // The bad-gateway window beats every other outcome, even a wrong token.
    if (bad_gateway()) {
        set_status(index, 502);
        Answer reply = bad_gateway_answer();
        reply.call = index;
        return reply;
    }
    if (!authorized) {
        set_status(index, 401);
        return {401, error_body(401, "Unauthorized").dump()};
    }

    std::optional<FakeFault> fault;
    if (auto it = faults.find(method); it != faults.end() && !it->second.empty()) {
        fault = std::move(it->second.front());
        it->second.pop_front();
    }
    Answer reply;
    // Status, TooManyRequests, Drop and Raw faults replace the method entirely. A send then
    // delivers nothing and does not count against the limits.
    if (fault && fault->kind == FakeFault::Kind::Status) {
        reply = {fault->status, error_body(fault->status, fault->text).dump()};
    } else if (fault && fault->kind == FakeFault::Kind::TooManyRequests) {
        json value = error_body(429, fault->text);
        value["parameters"] = {{"retry_after", fault->retry_after}};
        reply = {429, value.dump()};
    } else if (fault && fault->kind == FakeFault::Kind::Drop) {
        reply.status = 0;
        reply.drop = true;
    } else if (fault && fault->kind == FakeFault::Kind::Raw) {
        reply = {fault->status, fault->text, false, false};
    } else {
        if (fault && fault->kind == FakeFault::Kind::Delay) {
            const auto until = std::chrono::steady_clock::now() + fault->wait;
            // The lock is released while waiting, so other sessions keep running. Updates pushed
            // meanwhile are visible to the method.
            changed.wait_until(lock, until, [this] { return stopping; });
        }
        reply = answer_method(lock, method, params);
        if (fault && fault->kind == FakeFault::Kind::Interim) reply.interim = fault->interim_statuses;
        // The remaining kinds (Twice, Trailing and the floods) ride along as the shape for
        // send_answer.
        if (fault && fault->kind != FakeFault::Kind::Interim && fault->kind != FakeFault::Kind::Delay)
            reply.shape = fault;
    }
    const bool flooded = reply.shape && (reply.shape->kind == FakeFault::Kind::InterimFlood ||
                                         reply.shape->kind == FakeFault::Kind::ChunkFlood);
    // A flood never sends a real status, so the call keeps 0.
    set_status(index, flooded ? 0 : reply.status);
    reply.call = index;
    return reply;
}

// Dispatches on the exact method name. Unknown methods are recorded and answer 404.
Answer FakeBotApi::Server::answer_method(std::unique_lock<std::mutex>& lock, const std::string& method,
                                         const json& params) {
    if (method == "getMe") {
        const json me = {{"id", bot_id},
                         {"is_bot", true},
                         {"first_name", "QX Test Bot"},
                         {"username", options.bot_username},
                         {"can_join_groups", true},
                         {"supports_inline_queries", false}};
        return {200, json{{"ok", true}, {"result", me}}.dump()};
    }
    if (method == "deleteWebhook") {
        const auto drop = params.find("drop_pending_updates");
        // Accepts JSON true or the string "true" from a form.
        if (drop != params.end() && (*drop == true || *drop == "true")) updates.clear();
        return {200, R"({"ok":true,"result":true,"description":"Webhook is already deleted"})"};
    }
    if (method == "getUpdates") return get_updates(lock, params);
    if (method == "sendMessage" || method == "sendSticker") return send(method, params);
    return {404, error_body(404, "Not Found").dump()};
}

Answer FakeBotApi::Server::get_updates(std::unique_lock<std::mutex>& lock, const json& params) {
    // limit is clamped to 1..100 and timeout to 0..50 seconds. For example, limit=500 gives 100
    // and timeout=-1 gives 0.
    const auto offset = int_param(params, "offset").value_or(0);
    const auto limit = std::clamp<std::int64_t>(int_param(params, "limit").value_or(100), 1, 100);
    const auto timeout = std::clamp<std::int64_t>(int_param(params, "timeout").value_or(0), 0, 50);
    const auto is_confirmed = [offset](const json& update) { return update["update_id"].get<std::int64_t>() < offset; };
    // A positive offset confirms every update below it. Such updates are deleted both before and
    // after the wait, since a push during the wait may carry a lower id.
    if (offset > 0) updates.erase(std::remove_if(updates.begin(), updates.end(), is_confirmed), updates.end());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // The mutex is released while waiting. The wait ends on a stop, a queued update or a
    // bad-gateway window, and a timeout of 0 returns at once.
    changed.wait_until(lock, until, [&] { return stopping || !updates.empty() || bad_gateway(); });
    if (bad_gateway()) return bad_gateway_answer();
    if (offset > 0) updates.erase(std::remove_if(updates.begin(), updates.end(), is_confirmed), updates.end());
    json result = json::array();
    for (const auto& update : updates) {
        // Sends the oldest updates first, at most limit of them. The rest stay queued until
        // confirmed.
        if (static_cast<std::int64_t>(result.size()) == limit) break;
        result.push_back(update);
    }
    return {200, json{{"ok", true}, {"result", std::move(result)}}.dump()};
}

// Checks chat_id, then the content, then the blocked list, then the limits. Only a send that
// passes all four uses a message id and counts against the limits.
Answer FakeBotApi::Server::send(const std::string& method, const json& params) {
    const auto chat_id = int_param(params, "chat_id");
    // chat_id may be a JSON integer or a form string that is wholly a number.
    if (!chat_id) return {400, error_body(400, "Bad Request: chat_id is empty").dump()};
    const bool is_text = method == "sendMessage";
    const auto content = string_param(params, is_text ? "text" : "sticker");
    if (!content || content->empty())
        return {400, error_body(400, is_text ? "Bad Request: message text is empty"
                                             : "Bad Request: there is no sticker in the request")
                         .dump()};
    // The blocked check comes before the limits, so sends to a blocked chat never fill its cells.
    if (blocked.count(*chat_id)) return {403, error_body(403, "Forbidden: bot was blocked by the user").dump()};
    if (auto refused = over_limits(*chat_id)) return std::move(*refused);
    // A positive chat id is reported as a private chat and any other as a group.
    json message = {{"message_id", next_message_id++},
                    {"date", now_unix()},
                    {"chat", {{"id", *chat_id}, {"type", *chat_id > 0 ? "private" : "group"}}},
                    {"from", {{"id", bot_id}, {"is_bot", true}, {"first_name", "QX Test Bot"},
                              {"username", options.bot_username}}}};
    if (is_text)
        message["text"] = *content;
    else
        message["sticker"] = {{"file_id", *content}, {"file_unique_id", "AgADfake"}, {"type", "regular"},
                              {"width", 512}, {"height", 512}, {"is_animated", false}, {"is_video", false}};
    return {200, json{{"ok", true}, {"result", std::move(message)}}.dump()};
}

// An update without update_id gets the next automatic one. An explicit id also moves the counter:
// pushing 2000 makes the next automatic id 2001, while a lower id leaves it alone.
std::int64_t FakeBotApi::Server::push(json update) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex);
        if (!update.contains("update_id")) update["update_id"] = next_update_id;
        id = update["update_id"].get<std::int64_t>();
        next_update_id = std::max(next_update_id, id + 1);
        updates.push_back(std::move(update));
    }
    // Wakes long polls waiting in get_updates.
    changed.notify_all();
    return id;
}

// Shares next_message_id with send(), so pushed and sent messages draw from one counter.
json FakeBotApi::Server::message_json(const FakeChat& chat, bool with_sender) {
    std::lock_guard lock(mutex);
    json message = {{"message_id", next_message_id++}, {"date", now_unix()}, {"chat", chat_json(chat)}};
    if (with_sender) message["from"] = sender_json(chat);
    return message;
}

// The Server listens and accepts from inside its constructor, so the fake is usable as soon as
// this returns.
FakeBotApi::FakeBotApi(FakeBotApiOptions options) : server_(std::make_unique<Server>(std::move(options))) {}

// Destroying the Server stops and joins every thread.
FakeBotApi::~FakeBotApi() = default;

std::string FakeBotApi::base_url() const { return "https://localhost:" + std::to_string(server_->port); }

unsigned short FakeBotApi::port() const { return server_->port; }

const std::string& FakeBotApi::token() const { return server_->options.token; }

const std::string& FakeBotApi::bot_username() const { return server_->options.bot_username; }

// Returns the id actually used, automatic or explicit.
std::int64_t FakeBotApi::push_update(nlohmann::json update) { return server_->push(std::move(update)); }

std::int64_t FakeBotApi::push_text_message(const FakeChat& chat, const std::string& text) {
    auto message = server_->message_json(chat, true);
    message["text"] = text;
    return server_->push({{"message", std::move(message)}});
}

std::int64_t FakeBotApi::push_sticker_message(const FakeChat& chat, const std::string& file_id) {
    auto message = server_->message_json(chat, true);
    message["sticker"] = {{"file_id", file_id}, {"file_unique_id", "AgADfake"}, {"type", "regular"},
                          {"width", 512}, {"height", 512}, {"is_animated", false}, {"is_video", false},
                          {"emoji", "\xF0\x9F\x91\x8D"}};
    return server_->push({{"message", std::move(message)}});
}

// The copy becomes a channel with no first name, and the post carries no sender.
std::int64_t FakeBotApi::push_channel_post(const FakeChat& channel, const std::string& text) {
    FakeChat as_channel = channel;
    as_channel.type = "channel";
    as_channel.first_name.clear();
    auto message = server_->message_json(as_channel, false);
    message["text"] = text;
    return server_->push({{"channel_post", std::move(message)}});
}

std::int64_t FakeBotApi::push_edited_message(const FakeChat& chat, const std::string& text) {
    auto message = server_->message_json(chat, true);
    message["text"] = text;
    message["edit_date"] = now_unix();
    return server_->push({{"edited_message", std::move(message)}});
}

// A snapshot, taken under the mutex, of the ids still queued, oldest first.
std::vector<std::int64_t> FakeBotApi::queued_update_ids() const {
    std::lock_guard lock(server_->mutex);
    std::vector<std::int64_t> ids;
    for (const auto& update : server_->updates) ids.push_back(update["update_id"].get<std::int64_t>());
    return ids;
}

// Appends `times` copies after any faults already queued; a count of zero or less adds nothing.
void FakeBotApi::inject(const std::string& method, const FakeFault& fault, int times) {
    std::lock_guard lock(server_->mutex);
    auto& queue = server_->faults[method];
    for (int i = 0; i < times; ++i) queue.push_back(fault);
}

void FakeBotApi::block_chat(std::int64_t chat_id) {
    std::lock_guard lock(server_->mutex);
    server_->blocked.insert(chat_id);
}

// Returns a copy, so the caller can inspect it without the lock. Calls removed by clear_calls are
// absent.
std::vector<FakeCall> FakeBotApi::calls() const {
    std::lock_guard lock(server_->mutex);
    return server_->calls;
}

std::vector<FakeCall> FakeBotApi::calls(const std::string& method) const {
    std::lock_guard lock(server_->mutex);
    std::vector<FakeCall> result;
    for (const auto& call : server_->calls)
        if (call.method == method) result.push_back(call);
    return result;
}

namespace {

// Collects the field from each call with status 200 to the chat. Calls refused by the limits or by
// faults are left out, and a call missing the field yields "".
std::vector<std::string> delivered(const std::vector<FakeCall>& calls, const char* method, const char* field,
                                   std::int64_t chat_id) {
    std::vector<std::string> result;
    for (const auto& call : calls)
        if (call.method == method && call.status == 200 && int_param(call.params, "chat_id") == chat_id)
            result.push_back(string_param(call.params, field).value_or(""));
    return result;
}

}  // namespace

std::vector<std::string> FakeBotApi::sent_texts(std::int64_t chat_id) const {
    std::lock_guard lock(server_->mutex);
    return delivered(server_->calls, "sendMessage", "text", chat_id);
}

std::vector<std::string> FakeBotApi::sent_stickers(std::int64_t chat_id) const {
    std::lock_guard lock(server_->mutex);
    return delivered(server_->calls, "sendSticker", "sticker", chat_id);
}

// ready runs with the mutex held, on every wake, so it must not call back into FakeBotApi. The
// result is true as soon as ready holds and false on timeout.
bool FakeBotApi::wait_for(const std::function<bool(const std::vector<FakeCall>&)>& ready,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(server_->mutex);
    return server_->changed.wait_for(lock, timeout, [&] { return ready(server_->calls); });
}

// Advancing calls_base keeps the indices held by requests in flight absolute, so their later
// updates land nowhere rather than on the wrong call.
void FakeBotApi::clear_calls() {
    std::lock_guard lock(server_->mutex);
    server_->calls_base += server_->calls.size();
    server_->calls.clear();
}

std::size_t FakeBotApi::connections_accepted() const {
    std::lock_guard lock(server_->mutex);
    return server_->accepted;
}

// Now shuts down every live session at once. Otherwise each session ends when its next request
// header arrives, and an answer already under way is unaffected.
void FakeBotApi::close_open_connections(IdleClose how) {
    std::lock_guard lock(server_->mutex);
    for (auto& session : server_->sessions) {
        if (session.done) continue;
        if (how == IdleClose::Now)
            ::shutdown(session.fd, SHUT_RDWR);
        else
            session.close_at_next_request = true;
    }
}

// Opens, binds and listens, throwing on failure; sit_out_refusal relies on the throw to retry.
void FakeBotApi::Server::listen(unsigned short on_port) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), on_port);
    acceptor.open(endpoint.protocol());
    // A child process the test starts must not hold the listening socket
    // open: closing it here would then refuse nothing.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Allows the same port to be bound again after the acceptor closes while old connections
    // linger.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
}

Answer FakeBotApi::Server::bad_gateway_answer() { return {502, error_body(502, "Bad Gateway").dump()}; }

// Called from accept_loop with the mutex held. The waits release it, so the rest of the fake keeps
// running during the refusal.
bool FakeBotApi::Server::sit_out_refusal(std::unique_lock<std::mutex>& lock) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    while (!stopping && std::chrono::steady_clock::now() < refused_until) changed.wait_until(lock, refused_until);
    // Our port is free for anyone meanwhile: wait for it to be ours again.
    while (!stopping) {
        try {
            listen(port);
            refusing = false;
            return true;
        } catch (const boost::system::system_error&) {
            if (acceptor.is_open()) acceptor.close(ignored);
            // Retries every 50 ms until the port can be bound again or the server stops.
            changed.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    return false;
}

// Until the duration ends, routed requests and waiting long polls answer 502. The notify wakes
// pending long polls at once.
void FakeBotApi::answer_bad_gateway_for(std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(server_->mutex);
        server_->bad_gateway_until = std::chrono::steady_clock::now() + duration;
    }
    server_->changed.notify_all();
}

// Shuts down every live session and marks the refusal. The accept thread then closes the acceptor.
void FakeBotApi::refuse_connections_for(std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(server_->mutex);
        server_->refused_until = std::chrono::steady_clock::now() + duration;
        server_->refusing = true;
        for (auto& session : server_->sessions)
            if (!session.done) ::shutdown(session.fd, SHUT_RDWR);
    }
    server_->changed.notify_all();
    // A connection of our own wakes the blocking accept, which then closes
    // the acceptor; whatever else waits in its backlog is reset with it.
    boost::system::error_code ignored;
    tcp::socket wake(server_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port), ignored);
}

// Uses up to three cells: per chat, across all chats, and per group for negative chat ids. It
// refuses when any cell is not yet due; otherwise it advances every cell.
std::optional<Answer> FakeBotApi::Server::over_limits(std::int64_t chat_id) {
    if (!limits) return std::nullopt;
    using std::chrono::steady_clock;
    const auto now = steady_clock::now();
    struct Cell {
        steady_clock::time_point* arrival;
        std::chrono::microseconds interval;
        int burst;
    };
    std::vector<Cell> cells{{&chat_cells[chat_id], limits->chat_interval, limits->chat_burst},
                            {&all_cell, limits->all_interval, limits->all_burst}};
    if (chat_id < 0) cells.push_back({&group_cells[chat_id], limits->group_interval, limits->group_burst});
    steady_clock::time_point passes = now;
    // A cell lets a send through once now reaches its arrival time minus burst-1 intervals and the
    // slack. Take interval 1 s, burst 3 and no slack: an arrival at now+2 s gives passes = now,
    // which is allowed, while now+2.5 s gives now+0.5 s, which is refused.
    for (const auto& cell : cells)
        passes = std::max(passes, *cell.arrival - cell.interval * (cell.burst - 1) - limits->slack);
    if (passes > now) {
        ++over_limit_count;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(passes - now);
        // Rounds up to whole seconds, never below 1: a 1200 ms wait gives 2.
        const int seconds = static_cast<int>(std::max<std::int64_t>(1, (wait.count() + 999) / 1000));
        json value = error_body(429, "Too Many Requests: retry after " + std::to_string(seconds));
        value["parameters"] = {{"retry_after", seconds}};
        return Answer{429, value.dump()};
    }
    // Moves each cell's arrival one interval past the later of its old value and now, so an idle
    // cell restarts from now.
    for (const auto& cell : cells) *cell.arrival = std::max(*cell.arrival, now) + cell.interval;
    return std::nullopt;
}

// Replaces the model but keeps the cells' arrival times.
void FakeBotApi::apply_limits(const FakeLimits& limits) {
    std::lock_guard lock(server_->mutex);
    server_->limits = limits;
}

// Counts only refusals by the limits model, not 429s injected as faults.
std::size_t FakeBotApi::sends_over_limits() const {
    std::lock_guard lock(server_->mutex);
    return server_->over_limit_count;
}

}  // namespace qx_test
