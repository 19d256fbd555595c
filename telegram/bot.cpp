// The bot object; see bot.hpp.
#include "telegram/bot.hpp"

#include "telegram/https_client.hpp"

namespace TgBot {

// client_ must be declared before api_: members are initialized in declaration order, and api_
// keeps a reference to *client_.
Bot::Bot(std::string token, const std::string& baseUrl, const ClientOptions& options)
    : client_(std::make_unique<HttpsClient>(std::move(token), baseUrl, options)), api_(*client_) {}

// Defaulted here, where HttpsClient is complete, so unique_ptr can delete it.
Bot::~Bot() = default;

const ClientOptions& Bot::options() const { return client_->options(); }

std::chrono::milliseconds Bot::requestTimeout() const { return client_->requestTimeout(); }

void Bot::setRequestTimeout(std::chrono::milliseconds timeout) { client_->setRequestTimeout(timeout); }

}  // namespace TgBot
