// Definitions of the process-wide objects declared in state.hpp.
#include "bot/state.hpp"

#include "common/commons.hpp"

std::string api_key;
std::string bot_password;

std::mutex authorized_chats_mtx;
std::set<std::int64_t> authorized_chats;

std::vector<RegisteredCoreRecord> registered_cores;
// Null until read_configuration opens the configuration file. relay_journal_event reads it without
// a check, so connectors may start only after that, as main orders it.
std::shared_ptr<quvix::JsonRegistry> json_conf;

TgBot::Bot* bot = nullptr;
// Null until run_bot builds the poll. It is set before the first start, so handlers, which run
// inside the poll, always find it.
TgBot::TgLongPoll* long_poll = nullptr;

std::string configuration_file_path() { return quvix::commons::PATH + "zorvo/configuration.json"; }
std::string chat_list_path() { return quvix::commons::PATH + "zorvo/chatlist.json"; }
std::string core_list_path() { return quvix::commons::PATH + "zorvo/cores.json"; }
