// The bot object: its Bot API client and its update routing. Creating it
// makes no request. Neither copyable nor movable; it lives as long as the
// program uses it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "telegram/api.hpp"
#include "telegram/client_options.hpp"
#include "telegram/event_broadcaster.hpp"

namespace TgBot {

class HttpsClient;

class Bot {
public:
    // `baseUrl`: the Bot API endpoint, https only, without a trailing slash.
    // Throws std::invalid_argument for an address that is not https.
    explicit Bot(std::string token, const std::string& baseUrl = "https://api.telegram.org",
                 const ClientOptions& options = ClientOptions());
    ~Bot();
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    Api& getApi() { return api_; }
    const Api& getApi() const { return api_; }
    EventBroadcaster& getEvents() { return events_; }
    const EventBroadcaster& getEvents() const { return events_; }

    const ClientOptions& options() const;
    // The time-out of one try of any request; a TgLongPoll changes it.
    // Safe to change while other threads send.
    std::chrono::milliseconds requestTimeout() const;
    void setRequestTimeout(std::chrono::milliseconds timeout);

private:
    std::unique_ptr<HttpsClient> client_;
    Api api_;
    EventBroadcaster events_;
};

}  // namespace TgBot
