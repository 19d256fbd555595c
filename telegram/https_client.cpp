// Request rules of the Bot API client; see https_client.hpp.
#include "telegram/https_client.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "telegram/parsing.hpp"
#include "telegram/tg_exception.hpp"

namespace TgBot {
namespace http = boost::beast::http;
using std::chrono::milliseconds;

namespace {

// What one try of a request came to.
struct Outcome {
    std::optional<nlohmann::json> result;  // set on success
    std::string error;
    int errorCode = 0;
    bool retryable = true;
    milliseconds retryAfter{0};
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
Outcome interpret(const HttpResponse& response) {
    const int status = static_cast<int>(response.result_int());
    auto body = nlohmann::json::parse(response.body(), nullptr, false);
    const auto ok = body.is_object() ? body.find("ok") : body.end();
    if (body.is_discarded() || !body.is_object() || ok == body.end() || !ok->is_boolean())
        return failure(std::string(BAD_RESPONSE) + " (HTTP " + std::to_string(status) + ")", status,
                       retryableCode(status));
    if (ok->get<bool>()) {
        const auto result = body.find("result");
        if (result == body.end()) return failure(BAD_RESPONSE, status, true);
        Outcome outcome;
        outcome.result = std::move(*result);
        return outcome;
    }
    int code = status;
    if (const auto it = body.find("error_code"); it != body.end() && it->is_number_integer())
        code = it->get<int>();
    std::string description = "Bot API error " + std::to_string(code);
    if (const auto it = body.find("description"); it != body.end() && it->is_string())
        description = it->get<std::string>();
    auto outcome = failure(std::move(description), code, retryableCode(code));
    if (const auto parameters = body.find("parameters"); parameters != body.end() && parameters->is_object())
        if (const auto it = parameters->find("retry_after"); it != parameters->end() && it->is_number_integer())
            outcome.retryAfter = std::chrono::seconds(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 3600));
    return outcome;
}

// One try: an idle connection when there is one, else a new one.
Outcome exchange(ConnectionPool& pool, bool keepAlive, const HttpRequest& request, Deadline deadline) {
    HttpResponse response;
    boost::system::error_code ec;
    auto connection = pool.takeIdle();
    if (connection) {
        ec = connection->exchange(request, response, deadline);
        // A kept-alive connection the server has closed in the meantime
        // fails before any answer: that is no failed try, so the request
        // goes again at once on a new connection.
        if (ec && connection->nothingReceived() && ec != boost::beast::error::timeout) connection.reset();
    }
    if (!connection) {
        connection = pool.open(deadline, ec);
        if (!connection) return failure(ec.message(), 0, true);
        ec = connection->exchange(request, response, deadline);
    }
    if (ec) return failure(ec.message(), 0, true);
    if (keepAlive && response.keep_alive()) pool.giveBack(std::move(connection));
    return interpret(response);
}

}  // namespace

HttpsClient::HttpsClient(std::string token, const std::string& baseUrl, const ClientOptions& options)
    : token_(std::move(token)),
      options_(options),
      pool_(parseBaseUrl(baseUrl)),
      timeoutMs_(options.requestTimeout.count()) {}

milliseconds HttpsClient::requestTimeout() const { return milliseconds(timeoutMs_.load()); }

void HttpsClient::setRequestTimeout(milliseconds timeout) { timeoutMs_.store(timeout.count()); }

nlohmann::json HttpsClient::call(const char* method, const nlohmann::json& parameters) {
    HttpRequest request(http::verb::post, methodTarget(pool_.endpoint(), token_, method), 11);
    request.set(http::field::host, pool_.endpoint().hostHeader);
    request.set(http::field::user_agent, "qx-zorvo");
    request.set(http::field::content_type, "application/json");
    request.keep_alive(options_.keepAlive);
    // Texts from outside may hold broken UTF-8; it goes out as U+FFFD rather
    // than failing the whole message.
    request.body() = parameters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.prepare_payload();

    for (int attempt = 0;; ++attempt) {
        auto outcome = exchange(pool_, options_.keepAlive, request, std::chrono::steady_clock::now() + requestTimeout());
        if (outcome.result) return std::move(*outcome.result);
        if (!outcome.retryable || attempt >= options_.retries) throw TgException(outcome.error, outcome.errorCode);
        std::this_thread::sleep_for(std::max(options_.retryPause, outcome.retryAfter));
    }
}

}  // namespace TgBot
