// The process-wide objects of the bot. Start-up fills them on the main
// thread; afterwards the connector threads read the authorized chats, the
// relay switch in `json_conf` and the Telegram client beside the main thread.
// Each of those three is safe for concurrent use: the chat set through
// `authorized_chats_mtx`, the registry and the Telegram client by themselves.
// `registered_cores`, `api_key` and `bot_password` belong to the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bot/registered_core_record.hpp"
#include "common/json_registry.hpp"

namespace TgBot {
class Bot;
class TgLongPoll;
}  // namespace TgBot

extern std::string api_key;
extern std::string bot_password;

extern std::mutex authorized_chats_mtx;
extern std::set<std::int64_t> authorized_chats;  // guarded by authorized_chats_mtx

extern std::vector<RegisteredCoreRecord> registered_cores;
extern std::shared_ptr<quvix::JsonRegistry> json_conf;

// Created once at start-up and never released.
extern TgBot::Bot* bot;
// The running long poll, once it exists; "unregister" confirms the handled
// updates through it before the service restarts.
extern TgBot::TgLongPoll* long_poll;

// The bot's files under the configuration root.
std::string configuration_file_path();
std::string chat_list_path();
std::string core_list_path();
