// Request rules of the Bot API client; see https_client.hpp.
#include "telegram/https_client.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include <boost/beast/core/error.hpp>

#include "telegram/json_text.hpp"
#include "telegram/parsing.hpp"
#include "telegram/tg_exception.hpp"
#include "telegram/token_mask.hpp"

namespace TgBot {
using std::chrono::milliseconds;

namespace {

// What one try of a request came to.
struct Outcome {
    std::optional<std::string> result;  // the result's JSON text, on success
    std::string error;
    int errorCode = 0;
    bool retryable = true;
    milliseconds retryAfter{0};
    // A kept-alive connection failed before any answer: the server had
    // closed it while it was idle, most likely.
    bool staleConnection = false;
};

Outcome failure(std::string error, int code, bool retryable) {
    Outcome outcome;
    outcome.error = std::move(error);
    outcome.errorCode = code;
    outcome.retryable = retryable;
    return outcome;
}

bool retryableCode(int code) { return code == 429 || code < 400 || code >= 500; }

// The Bot API envelope: {"ok":true,"result":...} or {"ok":false,
// "error_code":..., "description":..., "parameters":{"retry_after":...}}.
// Only these fields are read, straight from the text.
Outcome interpret(const HttpAnswer& answer) {
    const int status = answer.status;
    std::string_view ok, result, errorCode, description, parameters;
    if (wellFormed(answer.body)) {
        const auto body = trimmed(answer.body);
        if (jsonKind(body) == JsonKind::Object)
            forEachMember(body, [&](std::string_view key, std::string_view value) {
                if (key == "ok") ok = value;
                else if (key == "result") result = value;
                else if (key == "error_code") errorCode = value;
                else if (key == "description") description = value;
                else if (key == "parameters") parameters = value;
            });
    }
    if (ok != "true" && ok != "false")
        return failure(std::string(BAD_RESPONSE) + " (HTTP " + std::to_string(status) + ")", status,
                       retryableCode(status));
    if (ok == "true") {
        if (result.empty()) return failure(BAD_RESPONSE, status, true);
        Outcome outcome;
        outcome.result.emplace(result);
        return outcome;
    }
    // A whole number of any size, as the JSON library converts it.
    const auto wholeNumber = [](std::string_view value) -> std::optional<std::int64_t> {
        const auto number = value.empty() || jsonKind(value) != JsonKind::Number ? std::nullopt : jsonInteger(value);
        if (!number) return std::nullopt;
        return number->negative ? number->negativeValue : static_cast<std::int64_t>(number->value);
    };
    int code = status;
    if (const auto number = wholeNumber(errorCode)) code = static_cast<int>(*number);
    auto outcome = failure(!description.empty() && jsonKind(description) == JsonKind::String
                               ? decodedString(description)
                               : "Bot API error " + std::to_string(code),
                           code, retryableCode(code));
    if (!parameters.empty() && jsonKind(parameters) == JsonKind::Object) {
        std::string_view retryAfter;
        forEachMember(parameters, [&](std::string_view key, std::string_view value) {
            if (key == "retry_after") retryAfter = value;
        });
        if (const auto seconds = wholeNumber(retryAfter))
            outcome.retryAfter = std::chrono::seconds(std::clamp<std::int64_t>(*seconds, 0, 3600));
    }
    return outcome;
}

// One try: an idle connection when there is one (unless `fresh`), else a
// new one.
Outcome exchange(ConnectionPool& pool, bool keepAlive, bool fresh, std::string_view request, Deadline deadline) {
    boost::system::error_code ec;
    auto connection = fresh ? nullptr : pool.takeIdle();
    const bool reused = connection != nullptr;
    if (!connection) {
        connection = pool.open(deadline, ec);
        if (!connection) return failure(ec.message(), 0, true);
    }
    ec = connection->exchange(request, deadline);
    if (ec) {
        auto outcome = failure(ec.message(), 0, true);
        outcome.staleConnection = reused && connection->nothingReceived() && ec != boost::beast::error::timeout;
        return outcome;
    }
    auto outcome = interpret(connection->answer());
    if (keepAlive && connection->reusable()) pool.giveBack(std::move(connection));
    return outcome;
}

}  // namespace

HttpsClient::HttpsClient(std::string token, const std::string& baseUrl, const ClientOptions& options)
    : token_(std::move(token)),
      options_(options),
      pool_(parseBaseUrl(baseUrl)),
      requestLine_("POST " + methodTarget(pool_.endpoint(), token_, "")),
      headFields_(" HTTP/1.1\r\nHost: " + pool_.endpoint().hostHeader +
                  "\r\nUser-Agent: qx-zorvo\r\nContent-Type: application/json\r\n" +
                  (options.keepAlive ? "" : "Connection: close\r\n") + "Content-Length: "),
      timeoutMs_(options.requestTimeout.count()) {}

milliseconds HttpsClient::requestTimeout() const { return milliseconds(timeoutMs_.load()); }

void HttpsClient::setRequestTimeout(milliseconds timeout) { timeoutMs_.store(timeout.count()); }

std::string HttpsClient::callWithBody(const char* method, std::string_view body, Retries retries) {
    const std::string_view name(method);
    char length[24];
    const auto lengthEnd = std::to_chars(length, length + sizeof length, body.size()).ptr;
    std::string request;
    request.reserve(requestLine_.size() + name.size() + headFields_.size() + 24 + body.size());
    request.append(requestLine_).append(name).append(headFields_);
    request.append(length, lengthEnd).append("\r\n\r\n").append(body);

    // Every try counts, the at-once resend after a stale kept-alive
    // connection included: a server that reads each request and drops the
    // connection sees it 1 + retries times, however many idle connections
    // the pool holds. Once a try has met a stale connection, the idle ones
    // are likely stale too (a server that closed one closed those idle as
    // long), so every later try opens a new connection; the at-once resend
    // therefore happens once per call at most.
    const int lastAttempt = retries == Retries::None ? 0 : options_.retries;
    bool fresh = false;
    for (int attempt = 0;; ++attempt) {
        auto outcome = exchange(pool_, options_.keepAlive, fresh, request,
                                std::chrono::steady_clock::now() + requestTimeout());
        if (outcome.result) return std::move(*outcome.result);
        // A single try still gets the at-once resend: a stale connection
        // says nothing about the Bot API.
        const bool resendOnly = retries == Retries::None && outcome.staleConnection && !fresh;
        if (!outcome.retryable || (attempt >= lastAttempt && !resendOnly))
            throw TgException(maskToken(outcome.error, token_), outcome.errorCode, outcome.retryable,
                              outcome.retryAfter);
        if (outcome.staleConnection) {
            fresh = true;
            continue;
        }
        std::this_thread::sleep_for(std::max(options_.retryPause, outcome.retryAfter));
    }
}

}  // namespace TgBot
