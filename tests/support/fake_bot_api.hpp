// A fake Telegram Bot API for the tests, the end-to-end tests, the demo and
// the benchmarks: HTTPS on 127.0.0.1 with a port the system picks, served
// with the harness certificate for "localhost" (clients trust the harness CA
// through SSL_CERT_FILE). It answers getMe, deleteWebhook, getUpdates (from
// a scripted queue, honouring offset, limit and timeout), sendMessage and
// sendSticker; accepts JSON or form bodies; records every call; and injects
// faults on demand. A token other than the configured one gets the Bot API's
// 401 "Unauthorized".
//
//   qx_test::FakeBotApi api;
//   TgBot::Bot bot(api.token(), api.base_url());
//   api.push_text_message({42, "Ann"}, "/list");
//   api.inject("sendMessage", qx_test::FakeFault::server_error(), 2);
//   ASSERT_TRUE(api.wait_for([](const auto& calls) { return calls.size() >= 3; }, 5s));
//   EXPECT_EQ(api.sent_texts(42), std::vector<std::string>{"..."});
//
// Every member is safe to call from any thread. The destructor stops the
// server, wakes any request it is holding and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cert_paths.hpp"

namespace qx_test {

// The chat of a scripted message: FakeChat(42, "Ann", "ann_k"). For a
// private chat the sender is the same person (same id, first name and user
// name); set `type` (and `title`) for a group.
struct FakeChat {
    FakeChat(std::int64_t chat_id, std::string chat_first_name = "", std::string chat_username = "")
        : id(chat_id), first_name(std::move(chat_first_name)), username(std::move(chat_username)) {}

    std::int64_t id;
    std::string first_name;
    std::string username;
    std::string type = "private";
    std::string title;
};

// One request the fake received.
struct FakeCall {
    std::string method;
    nlohmann::json params;  // an object; form fields come as strings
    bool authorized = false;  // false: another token, answered 401
    int status = 0;  // HTTP status answered; 0 while unanswered, or dropped
    std::chrono::steady_clock::time_point received;  // when the whole request had been read
    bool written = false;  // the whole answer, and what a fault sends after it, has been written
};

// A fault that replaces the normal answer of a call.
struct FakeFault {
    enum class Kind {
        Status, TooManyRequests, Delay, Drop, Raw, Interim, Twice, Trailing, InterimFlood, ChunkFlood, StallBody
    };

    // {"ok":false,"error_code":status,"description":description}
    static FakeFault server_error(int status = 500, std::string description = "Internal Server Error");
    // 429 "Too Many Requests: retry after N" with parameters.retry_after N
    static FakeFault too_many_requests(int retry_after_seconds);
    // The normal answer, after the delay.
    static FakeFault delay(std::chrono::milliseconds delay);
    // The request is read, and the connection closed without an answer.
    static FakeFault drop();
    // The normal answer, after interim answers with these 1xx statuses
    // (100 Continue, 103 Early Hints with a Link field, ...).
    static FakeFault interim(std::vector<int> statuses);
    // Any status and body, sent as text/html: a body that is not JSON, or
    // JSON the client must refuse.
    static FakeFault raw(int status, std::string body);
    // The normal answer, written twice (two TLS records).
    static FakeFault twice();
    // The normal answer with these bytes after it, in the same TLS record.
    static FakeFault trailing(std::string bytes);
    // For `duration`, as fast as the client reads: "100 Continue" after
    // "100 Continue"; or the head of a chunked 200 and then 1-byte chunks,
    // each with a chunk extension of `extension` bytes. Then the connection
    // is closed.
    static FakeFault interim_flood(std::chrono::milliseconds duration);
    static FakeFault chunk_flood(std::chrono::milliseconds duration, std::size_t extension = 4000);
    // The request's head is read, then nothing more for `pause` (the
    // client's writes fill the socket buffers), then the rest; the normal
    // answer follows.
    static FakeFault stall_body(std::chrono::milliseconds pause);

    Kind kind = Kind::Status;
    int status = 500;
    std::string text;  // description, or the raw body
    int retry_after = 0;
    std::chrono::milliseconds wait{0};
    std::vector<int> interim_statuses;
    std::size_t extension = 0;
};

struct FakeBotApiOptions {
    std::string token = "123456:QX-test_token";
    std::string bot_username = "qx_test_bot";
    // The server's certificate; another harness certificate (issued for
    // another name, or self-signed) makes a server the client must refuse.
    std::string cert_file = LOCALHOST_CERT;
    std::string key_file = LOCALHOST_KEY;
    // TLS 1.2 at most, and the server asks for a renegotiation before every
    // answer; it takes the client's part of that handshake up only when it
    // reads the next request, after `renegotiation_pause`.
    bool renegotiate = false;
    std::chrono::milliseconds renegotiation_pause{300};
};

// Telegram's published limits on sends, as the fake applies them once asked
// (see FakeBotApi::apply_limits): each a token bucket of `burst` sends that
// refills one send per interval. A send over any of them gets 429 "Too Many
// Requests: retry after N" with parameters.retry_after N, the seconds until
// it would pass. A send may come up to `slack` early, as network jitter
// brings requests a little closer together than they were sent.
struct FakeLimits {
    std::chrono::microseconds chat_interval{std::chrono::seconds(1)};  // every chat
    int chat_burst = 3;
    std::chrono::microseconds group_interval{std::chrono::seconds(3)};  // chat id < 0: 20 a minute
    int group_burst = 3;
    std::chrono::microseconds all_interval{1'000'000 / 30};  // 30 a second in all
    int all_burst = 30;
    std::chrono::microseconds slack{std::chrono::milliseconds(50)};
};

class FakeBotApi {
public:
    explicit FakeBotApi(FakeBotApiOptions options = {});
    ~FakeBotApi();
    FakeBotApi(const FakeBotApi&) = delete;
    FakeBotApi& operator=(const FakeBotApi&) = delete;

    // "https://localhost:<port>", the Bot API base address for the client.
    std::string base_url() const;
    unsigned short port() const;
    const std::string& token() const;
    const std::string& bot_username() const;

    // The update queue. push_update assigns "update_id" when the update has
    // none, and returns it; ids rise from 1000. getUpdates drops the updates
    // below its offset (they are confirmed) and wakes at once for a push.
    std::int64_t push_update(nlohmann::json update);
    std::int64_t push_text_message(const FakeChat& chat, const std::string& text);
    std::int64_t push_sticker_message(const FakeChat& chat, const std::string& file_id = "CAACAgQAAxkBFAKE");
    std::int64_t push_channel_post(const FakeChat& channel, const std::string& text);
    std::int64_t push_edited_message(const FakeChat& chat, const std::string& text);
    // The ids still queued, that is not yet confirmed by a getUpdates offset.
    std::vector<std::int64_t> queued_update_ids() const;

    // The next `times` calls of `method` get `fault`; faults queue up in
    // the order injected.
    void inject(const std::string& method, const FakeFault& fault, int times = 1);
    // From now on every send to the chat gets 403 "Forbidden: bot was
    // blocked by the user".
    void block_chat(std::int64_t chat_id);

    std::vector<FakeCall> calls() const;
    std::vector<FakeCall> calls(const std::string& method) const;
    // The texts (stickers) that sendMessage (sendSticker) delivered to the
    // chat, that is answered 200, in order.
    std::vector<std::string> sent_texts(std::int64_t chat_id) const;
    std::vector<std::string> sent_stickers(std::int64_t chat_id) const;
    // Waits until `ready` holds for the calls so far (checked at each call
    // and answer) or the time-out passes; returns whether it held.
    bool wait_for(const std::function<bool(const std::vector<FakeCall>&)>& ready,
                  std::chrono::milliseconds timeout) const;
    void clear_calls();
    // TLS connections accepted so far, handshake or not.
    std::size_t connections_accepted() const;
    // The connections open now: closed at once (the client sees the close
    // while they are idle), or at their next request, which is read and not
    // recorded (a server whose idle time-out ends the connection just as a
    // request arrives).
    enum class IdleClose { Now, AtNextRequest };
    void close_open_connections(IdleClose how);

    // Outages of the whole Bot API, every method and every token alike, from
    // now on for `duration`: every request is answered 502 "Bad Gateway"
    // (one held by a long poll at once); or no connection is taken at all
    // (the open ones are closed, the port is not listened on, so connecting
    // is refused), and then the same port is listened on again.
    void answer_bad_gateway_for(std::chrono::milliseconds duration);
    void refuse_connections_for(std::chrono::milliseconds duration);

    // From now on sends are held to the limits; off until called.
    void apply_limits(const FakeLimits& limits = {});
    // The sends the limits refused so far.
    std::size_t sends_over_limits() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace qx_test
