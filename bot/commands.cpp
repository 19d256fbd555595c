// Command handlers and chat admission. Every handler runs on the main
// thread inside the long poll, one update at a time. A change is saved
// before it is announced, and announced to every authorized chat; a command
// that changes nothing is answered in the requesting chat only.
#include "bot/commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "bot/chat_senders.hpp"
#include "bot/lists.hpp"
#include "bot/relay.hpp"
#include "bot/state.hpp"
#include "bot/texts.hpp"
#include "common/console.hpp"

namespace {

// The restart waits this long at most for the queued messages to go out.
constexpr std::chrono::seconds RESTART_DRAIN_WAIT{5};

// The handler running on this thread, named in the report of an answer
// that Telegram refuses for good.
thread_local const std::string* running_handler = nullptr;

void answer(const std::int64_t& chat, OutgoingMessage::Kind kind, const std::string& content) {
  chat_senders().answer(chat, kind, content, running_handler != nullptr ? *running_handler : std::string());
}

// Answers go on the chat's send queue, ahead of the relays waiting there.
void send_text(const std::int64_t& chat, const std::string& text) { answer(chat, OutgoingMessage::Kind::Text, text); }

void send_sticker(const std::int64_t& chat, const std::string& sticker) {
  answer(chat, OutgoingMessage::Kind::Sticker, sticker);
}

bool is_authorized(const std::int64_t& chat) {
  std::scoped_lock lock(authorized_chats_mtx);
  return authorized_chats.contains(chat);
}

std::int64_t chat_of(const std::shared_ptr<TgBot::Message>& message) { return message->chat->id; }

const std::string& user_name_of(const std::shared_ptr<TgBot::Message>& message) { return message->chat->username; }

std::string core_text(const std::string& host, int port) {
  return "Core " + host + ":" + std::to_string(port);
}

// Told to the chat that asked for an unregister that did not happen, nor
// the restart with it: `what` is the file that could not be saved.
std::string not_unregistered_text(const std::string& host, int port, const std::string& what) {
  return core_text(host, port) + " could not be unregistered because the " + what + " could not be saved";
}

// The restart loses every change that lives in memory only, so each file
// whose last rewrite failed is written again first. Names the files that
// still cannot be saved ("configuration and the chat list"); empty once all
// hold their changes.
std::string files_left_unsaved() {
  std::string unsaved;
  const auto add = [&unsaved](const char* what) { unsaved += (unsaved.empty() ? "" : " and the ") + std::string(what); };
  if (!json_conf->save_unsaved()) add("configuration");
  if (!save_unsaved_chat_list()) add("chat list");
  return unsaved;
}

// "enable" and "disable": the switch is stored before it is announced.
void switch_relay(const std::shared_ptr<TgBot::Message>& message, bool on) {
  const auto chat = chat_of(message);
  if (!is_authorized(chat)) return notify_unauthorized(chat);
  if (json_conf->get_bool("enabled") == on) {
    send_text(chat, on ? "I'm already enabled, dude!" : "Disabled already, man!");
    return;
  }
  json_conf->set_bool("enabled", on);
  broadcast((on ? "Enabled by " : "Disabled by ") + user_name_of(message));
}

std::string usage_text(const std::string& command, const std::string& action) {
  return "Command usage:\n"
         "/" + command + " <host> <port>\n"
         "<host> - host name (string) of core to be " + action + "\n"
         "<port> - port number (int)\n"
         "\n"
         "Example:\n"
         "/" + command + " " + usage_example_host + " 45045";
}

// The restart ends the process and its queues: what they still hold after
// a short wait is lost, and said so.
void drain_queues_before_restart() {
  if (const auto left = chat_senders().wait_drained(RESTART_DRAIN_WAIT); left > 0) {
    std::scoped_lock lock(quvix::console::stdout_mtx);
    std::cout << "The restart drops " << left << " unsent messages\n" << std::flush;
  }
}

// Before the restart, Telegram learns that this update and those before it
// were handled, so the restarted service does not handle them again.
void confirm_handled_updates() {
  if (long_poll == nullptr) return;
  try {
    long_poll->confirmHandled();
  } catch (const std::exception& e) {
    quvix::console::error("Can't confirm the handled updates before the restart\r" + std::string(e.what()),
                          "ERROR");
  }
}

}  // namespace

std::optional<std::pair<std::string, int>> parse_core_arguments(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t from = 0;
  for (;;) {
    const auto blank = text.find(' ', from);
    tokens.push_back(text.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
    if (blank == std::string::npos) break;
    from = blank + 1;
  }
  if (tokens.size() != 3) return std::nullopt;
  try {
    return std::pair{tokens[1], std::stoi(tokens[2])};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string register_usage_text() { return usage_text("register", "registered"); }
std::string unregister_usage_text() { return usage_text("unregister", "unregistered"); }

std::string core_list_answer(const std::vector<RegisteredCoreRecord>& cores) {
  if (cores.empty()) return "No cores registered at the moment";
  std::string text = "Registered cores:";
  for (const auto& core : cores) text += "\n" + core.host + ":" + std::to_string(core.port);
  return text;
}

MessageHandler guarded(const std::string& name, MessageHandler handler) {
  return [name, handler = std::move(handler)](std::shared_ptr<TgBot::Message> message) {
    struct Running {
      explicit Running(const std::string& handler) { running_handler = &handler; }
      ~Running() { running_handler = nullptr; }
    } running(name);
    try {
      handler(std::move(message));
    } catch (const std::exception& e) {
      quvix::console::error(name + "() failed\r" + e.what(), "ERROR");
    }
  };
}

void notify_unauthorized(const std::int64_t& chat) {
  send_sticker(chat, password_request_sticker);
  send_text(chat, "Please, tell me the password to start conversation");
}

void send_register_command_usage(const std::int64_t& chat) { send_text(chat, register_usage_text()); }
void send_unregister_command_usage(const std::int64_t& chat) { send_text(chat, unregister_usage_text()); }

void handle_start_command(std::shared_ptr<TgBot::Message> message) {
  send_text(chat_of(message), "Hello " + message->chat->firstName +
                                  " and welcome to the Quvix++ Zorvo Bot! Please, tell me the password to start "
                                  "conversation.");
}

void handle_enable_command(std::shared_ptr<TgBot::Message> message) { switch_relay(message, true); }
void handle_disable_command(std::shared_ptr<TgBot::Message> message) { switch_relay(message, false); }

void handle_register_command(std::shared_ptr<TgBot::Message> message) {
  const auto chat = chat_of(message);
  if (!is_authorized(chat)) return notify_unauthorized(chat);
  const auto core = parse_core_arguments(message->text);
  if (!core) return send_register_command_usage(chat);
  const auto& [host, port] = *core;
  if (has_core(host, port)) return send_text(chat, core_text(host, port) + " is already registered");
  register_core(host, port);
  broadcast(core_text(host, port) + " registered by " + user_name_of(message));
  run_connector(host, port);
}

void handle_unregister_command(std::shared_ptr<TgBot::Message> message) {
  const auto chat = chat_of(message);
  if (!is_authorized(chat)) return notify_unauthorized(chat);
  const auto core = parse_core_arguments(message->text);
  if (!core) return send_unregister_command_usage(chat);
  const auto& [host, port] = *core;
  if (!has_core(host, port)) return send_text(chat, core_text(host, port) + " is not registered");
  // Checked before the core is removed: without the restart, a core gone
  // from the list would go on relaying.
  if (const auto unsaved = files_left_unsaved(); !unsaved.empty())
    return send_text(chat, not_unregistered_text(host, port, unsaved));
  // Not saved means not unregistered: the restart would bring the core back.
  if (!unregister_core(host, port)) return send_text(chat, not_unregistered_text(host, port, "core list"));
  broadcast(core_text(host, port) + " unregistered by " + user_name_of(message));
  drain_queues_before_restart();
  confirm_handled_updates();
  exec(restart_command);
}

void handle_list_command(std::shared_ptr<TgBot::Message> message) {
  const auto chat = chat_of(message);
  if (!is_authorized(chat)) return notify_unauthorized(chat);
  send_text(chat, core_list_answer(registered_cores));
}

void handle_non_command_message(std::shared_ptr<TgBot::Message> message) {
  const auto chat = chat_of(message);
  if (is_authorized(chat)) return send_sticker(chat, known_chat_sticker);
  if (!message->text.starts_with(bot_password)) return notify_unauthorized(chat);
  authorize_chat(chat);
  send_sticker(chat, access_granted_sticker);
  send_text(chat, "Access granted");
  broadcast(user_name_of(message) + " joined us");
}

std::string exec(const std::string& command) {
  // Run as popen() runs it, by the shell with its output read from a pipe,
  // but the command gets none of the process's other descriptors: it would
  // hold the connectors' and the Bot API client's sockets open for as long
  // as it runs, and a service restart outlives this process.
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed!");
  posix_spawn_file_actions_t actions;
  int failed = posix_spawn_file_actions_init(&actions);
  pid_t child = -1;
  if (failed == 0) {
    failed = posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (failed == 0) failed = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    char* arguments[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
    if (failed == 0) failed = ::posix_spawn(&child, "/bin/sh", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  ::close(output[1]);
  const auto finish = [&] {
    ::close(output[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  if (failed != 0) {
    ::close(output[0]);
    throw std::runtime_error("popen() failed!");
  }
  std::string result;
  try {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      if (n > 0) {
        result.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}
