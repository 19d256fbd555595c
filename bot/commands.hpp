// The conversation with Telegram: the six command handlers, password
// admission of new chats, the password request, the usage texts, and `exec`,
// which runs the service restart after a core is unregistered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bot/registered_core_record.hpp"
#include "telegram/tgbot.hpp"

using MessageHandler = std::function<void(std::shared_ptr<TgBot::Message>)>;

void handle_start_command(std::shared_ptr<TgBot::Message> message);
void handle_enable_command(std::shared_ptr<TgBot::Message> message);
void handle_disable_command(std::shared_ptr<TgBot::Message> message);
void handle_register_command(std::shared_ptr<TgBot::Message> message);
void handle_unregister_command(std::shared_ptr<TgBot::Message> message);
void handle_list_command(std::shared_ptr<TgBot::Message> message);
void handle_non_command_message(std::shared_ptr<TgBot::Message> message);

// Wraps a handler so that a failure inside it is reported under the
// handler's name and the long poll goes on with the next update. Its
// answers are queued under that name too, so that one Telegram refuses
// for good is reported the same way: one undeliverable answer must not
// stop the service.
MessageHandler guarded(const std::string& name, MessageHandler handler);

void notify_unauthorized(const std::int64_t& chat);
void send_register_command_usage(const std::int64_t& chat);
void send_unregister_command_usage(const std::int64_t& chat);

// Runs a shell command and returns what it wrote to its standard output.
std::string exec(const std::string& command);

// The pieces beneath, free of files and network.

// Host and port of "/register <host> <port>" (or "/unregister ..."): exactly
// three blank-separated tokens, the port read as std::stoi reads it. Nothing
// when the usage text is the answer.
std::optional<std::pair<std::string, int>> parse_core_arguments(const std::string& text);

std::string register_usage_text();
std::string unregister_usage_text();
std::string core_list_answer(const std::vector<RegisteredCoreRecord>& cores);
