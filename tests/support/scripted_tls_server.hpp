// A TLS server on 127.0.0.1 whose every byte on the wire follows a script,
// for the tests of the Bot API client's transport: answers trickled a byte
// at a time, a request drained slowly, an answer's head and then silence, no
// answer at all, and TLS 1.3 records without data (session tickets, a key
// update) after an answer. It speaks just enough HTTP/1.1 to read a request
// (head, then a body of the announced length) and to answer it with a fixed
// JSON body.
//
// OpenSSL runs on memory BIOs, and the server moves the bytes between them
// and the socket itself: that is what lets it pace them.
//
//   qx_test::ScriptedTlsServer server({.replies = {Reply::Normal, Reply::HeadThenStall}});
//   ... requests to server.base_url() ...
//   EXPECT_EQ(server.connections_accepted(), 1u);
//
// Every member is safe to call from any thread. The destructor stops the
// server (a paused or stalled script ends at once) and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "cert_paths.hpp"

namespace qx_test {

struct ScriptedTlsOptions {
    // What the server does for the requests of a connection, the first
    // request's first; requests past the end get Normal.
    enum class Reply {
        Normal,         // the whole answer at once
        Trickled,       // the answer's TLS records, one byte every `pace`
        HeadThenStall,  // the answer's head after `pause`, then nothing more
        Silent,         // no answer at all
    };
    std::vector<Reply> replies;
    std::chrono::milliseconds pace{20};
    std::chrono::milliseconds pause{0};
    // Reads requests at most `drain_bytes` every `pace` off the socket,
    // whose receive buffer is made small, so that a long request fills the
    // client's socket; 0: as fast as they come.
    std::size_t drain_bytes = 0;
    // After every answer: a TLS 1.3 session ticket and a key update that
    // asks for the client's own.
    bool control_records_after_answer = false;
    // A script gives up, and closes the connection, after this long.
    std::chrono::milliseconds give_up_after{std::chrono::seconds(5)};
    std::string body = R"({"ok":true,"result":{"id":1,"is_bot":true,"first_name":"S","username":"scripted_bot"}})";
    std::string cert_file = LOCALHOST_CERT;
    std::string key_file = LOCALHOST_KEY;
};

class ScriptedTlsServer {
public:
    using Reply = ScriptedTlsOptions::Reply;

    explicit ScriptedTlsServer(ScriptedTlsOptions options = {});
    ~ScriptedTlsServer();
    ScriptedTlsServer(const ScriptedTlsServer&) = delete;
    ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

    // "https://localhost:<port>"
    std::string base_url() const;
    unsigned short port() const;

    std::size_t connections_accepted() const;
    // Requests read whole, on every connection.
    std::size_t requests_read() const;
    // Answers written whole, with what comes after them (control records).
    std::size_t answers_written() const;
    // Waits until `count` answers have been written whole, or the time-out
    // passes; returns whether they were.
    bool wait_for_answers(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qx_test
