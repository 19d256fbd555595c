// The Bot API methods the bot calls, each one request with the parameters
// listed. Every method throws TgException when the request fails for good
// (see https_client.hpp); all are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telegram/client_options.hpp"
#include "telegram/message.hpp"
#include "telegram/update.hpp"
#include "telegram/user.hpp"

namespace TgBot {

class HttpsClient;

class Api {
public:
    explicit Api(HttpsClient& client) : client_(client) {}

    // The bot's own identity.
    User::Ptr getMe() const;

    // Removes any webhook, so that getUpdates works.
    bool deleteWebhook(bool dropPendingUpdates = false) const;

    // Up to `limit` updates from `offset` on, waiting up to `timeout`
    // seconds for the first one. Asking with an offset confirms every update
    // below it to Telegram. No allowed_updates list is sent.
    std::vector<Update::Ptr> getUpdates(std::int64_t offset = 0, std::int32_t limit = 100,
                                        std::int32_t timeout = 0) const;

    // A plain-text message: only chat_id and text are sent (no parse mode).
    // With Retries::None one try is made (see client_options.hpp).
    Message::Ptr sendMessage(std::int64_t chatId, const std::string& text,
                             Retries retries = Retries::AsConfigured) const;

    // A sticker by its file identifier: only chat_id and sticker are sent.
    Message::Ptr sendSticker(std::int64_t chatId, const std::string& sticker,
                             Retries retries = Retries::AsConfigured) const;

private:
    HttpsClient& client_;
};

}  // namespace TgBot
