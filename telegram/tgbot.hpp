// Our Telegram Bot API client, everything the bot includes: TgBot::Bot
// (token and base address; getApi, getEvents), TgBot::Api (getMe,
// deleteWebhook, getUpdates, sendMessage, sendSticker),
// TgBot::EventBroadcaster (onCommand, onNonCommandMessage,
// onUnreadableUpdate), TgBot::TgLongPoll
// (start, confirmHandled), the message types and TgBot::TgException.
#pragma once

#include "telegram/api.hpp"
#include "telegram/bot.hpp"
#include "telegram/chat.hpp"
#include "telegram/client_options.hpp"
#include "telegram/event_broadcaster.hpp"
#include "telegram/long_poll.hpp"
#include "telegram/message.hpp"
#include "telegram/tg_exception.hpp"
#include "telegram/update.hpp"
#include "telegram/user.hpp"
