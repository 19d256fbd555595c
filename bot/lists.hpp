// The authorized chats and the registered cores, kept in memory and in two
// JSON files under the configuration root, and `broadcast`, which queues a
// text, cleaned of journal markup, for every authorized chat.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bot/registered_core_record.hpp"

// Start-up, before any file is written: removes the temporary files that
// rewrites of the configuration and of the two lists left in their folder
// when the process was killed in the middle of one (the configuration's
// hold the token and the password), and says so in one line.
void remove_interrupted_rewrites();

// Start-up: fills `authorized_chats`, then `registered_cores`. A missing file
// leaves its list empty; a file that cannot be read or parsed is reported
// (banner and error block) and false is returned.
bool load_lists();

void authorize_chat(const std::int64_t& chat);
// Writes the chat list file again when an earlier rewrite failed and an
// admitted chat lives in memory only. True once the file holds every
// admitted chat; a rewrite that fails again is reported and gives false.
bool save_unsaved_chat_list();
bool has_core(const std::string& host, const int& port);
void register_core(const std::string& host, const int& port);
// True once the core list file no longer holds the core. When the file
// cannot be rewritten the failure is reported and the core stays
// registered, in memory as in the file.
bool unregister_core(const std::string& host, const int& port);

class ChatSenders;

// Puts the text, cleaned of markup, on the send queue of every authorized
// chat, and returns: each chat gets it in its turn (see chat_senders.hpp),
// a chat that refuses it for good is reported, and no chat waits for
// another.
void broadcast(const std::string& text);

// The send queues of every chat, through the bot's client; made at first use.
ChatSenders& chat_senders();

// The pieces beneath, free of files and network.

// Removes or replaces the journal markup tokens, in their fixed order.
std::string clean_markup(std::string text);

// The list file contents: compact JSON without a final newline. No core
// gives the JSON null literal.
std::string chat_list_text(const std::set<std::int64_t>& chats);
std::string core_list_text(const std::vector<RegisteredCoreRecord>& cores);

// From the text of a list file, read as the file is at start-up; null
// reads as an empty list. Text that does not parse throws
// quvix::commons::json_file_error; a value of another shape throws
// std::runtime_error naming the bad element by its position and JSON type,
// as soon as that element has been read.
std::set<std::int64_t> chats_from_json(std::string_view text);
std::vector<RegisteredCoreRecord> cores_from_json(std::string_view text);
