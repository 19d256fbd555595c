// qx-zorvo: relays journal records of QUVIX XANTO cores to Telegram chats.
// Start-up checks the command line, the deployment, the configuration and the
// two lists, starts one connector per registered core, and then long-polls
// Telegram on the main thread for ever; every handler runs inside that poll.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "bot/banner.hpp"
#include "bot/bot_api_wait.hpp"
#include "bot/commands.hpp"
#include "bot/lists.hpp"
#include "bot/relay.hpp"
#include "bot/state.hpp"
#include "common/commons.hpp"
#include "common/console.hpp"
#include "common/json_registry.hpp"
#include "telegram/tgbot.hpp"

namespace po = boost::program_options;

namespace {

const std::string DEFAULT_TELEGRAM_API_URL = "https://api.telegram.org";

// Connector threads may still run when the process ends: leave without
// destroying the objects they use.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(status);
}

std::string not_deployed_message() {
  return "QUVIX XANTO bundle should be deployed on this machine before executing any commands\r"
         "Run \x1b[94mqx-configurator --deploy\x1b[0m command to deploy QUVIX XANTO on this machine";
}

// Opens the configuration and reads the token, the password and the Bot API
// address; writes the relay switch as off when it is absent. False after a
// reported failure.
bool read_configuration(std::string& telegram_api_url) {
  try {
    json_conf = std::make_shared<quvix::JsonRegistry>(configuration_file_path(), true);
    if (json_conf->contains("telegram_api_key")) api_key = json_conf->get_string("telegram_api_key");
    if (json_conf->contains("password")) bot_password = json_conf->get_string("password");
    if (json_conf->contains("telegram_api_url")) telegram_api_url = json_conf->get_string("telegram_api_url");
    if (!json_conf->contains("enabled")) json_conf->set_bool("enabled", false);
    return true;
  } catch (const std::exception& e) {
    // File errors, parse errors, and values of the wrong JSON type alike.
    quvix::console::error("Error while parsing the application's configuration file \"" +
                              configuration_file_path() + "\"\r" + e.what(),
                          "ERROR");
    return false;
  }
}

// One whole line between the connectors' console blocks, never inside one.
void write_line(const std::string& text) {
  std::scoped_lock lock(quvix::console::stdout_mtx);
  std::cout << text << '\n' << std::flush;
}

void register_handlers(TgBot::EventBroadcaster& events) {
  events.onCommand("start", guarded("handle_start_command", handle_start_command));
  events.onCommand("enable", guarded("handle_enable_command", handle_enable_command));
  events.onCommand("disable", guarded("handle_disable_command", handle_disable_command));
  events.onCommand("register", guarded("handle_register_command", handle_register_command));
  events.onCommand("unregister", guarded("handle_unregister_command", handle_unregister_command));
  events.onCommand("list", guarded("handle_list_command", handle_list_command));
  events.onNonCommandMessage(guarded("handle_non_command_message", handle_non_command_message));
  // Counts as handled: it is not handed out again, here or after a restart.
  events.onUnreadableUpdate([](const TgBot::Update& update) {
    const std::string which = update.updateId != 0 ? "update " + std::to_string(update.updateId) : "an update";
    quvix::console::error("Can't read " + which + "\r" + update.unreadable, "ERROR");
  });
}

[[noreturn]] void run_bot() {
  try {
    // Written once getMe has answered: a refused token must not leave the
    // prefix standing before "error: ".
    std::string username;
    wait_out_bot_api([&] { username = bot->getApi().getMe()->username; });
    write_line("Bot username: " + username);
    wait_out_bot_api([] { bot->getApi().deleteWebhook(false); });
    static TgBot::TgLongPoll poll(*bot, 100, 10);
    long_poll = &poll;
    // A pass that fails keeps its offset and what is left of its batch, so
    // trying it again loses no update and handles none twice.
    for (;;) {
      wait_out_bot_api([] {
        write_line("Long poll started");
        poll.start();
      });
    }
  } catch (const std::exception& e) {
    write_line("error: " + std::string(e.what()));
    // Not 0: the service manager must see that the service failed.
    end_process(1);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  po::options_description options("Allowed Options");
  options.add_options()
      ("command", po::value<std::string>(), "command to execute")
      ("subargs", po::value<std::vector<std::string>>(), "Arguments for command")
      ("help,h", "Show help (this message, actually)")
      ("build,b", po::bool_switch()->default_value(false), "Show current build number and exit")
      ("run,r", "Run");
  po::positional_options_description positional;
  positional.add("command", 1).add("subargs", -1);

  po::variables_map arguments;
  try {
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(), arguments);
    po::notify(arguments);
  } catch (const po::error& e) {
    print_header();
    quvix::console::error(e.what(), "ERROR");
    return 1;
  }

  if (arguments["build"].as<bool>()) {
    std::cout << build_version() << std::endl;
    return 0;
  }

  std::error_code ec;
  const bool deployed = std::filesystem::exists(quvix::commons::PATH + "/configuration.json", ec);
  if (ec) {
    print_header();
    quvix::console::error("Can't look for the deployment marker \"" + quvix::commons::PATH +
                              "/configuration.json\"\r" + ec.message(),
                          "ERROR");
    return 1;
  }
  if (!deployed) {
    print_header();
    quvix::console::error(not_deployed_message(), "NOT DEPLOYED");
    return 1;
  }

  if (!arguments.count("command")) {
    print_header();
    std::cout << options << std::endl;
    return 1;
  }

  remove_interrupted_rewrites();
  std::string telegram_api_url = DEFAULT_TELEGRAM_API_URL;
  if (!read_configuration(telegram_api_url)) return 1;
  if (api_key.empty()) {
    quvix::console::error("Telegram API Key is not specified", "ERROR");
    return 1;
  }
  if (bot_password.empty()) {
    quvix::console::error("User password is not specified", "ERROR");
    return 1;
  }

  try {
    bot = new TgBot::Bot(api_key, telegram_api_url);
  } catch (const std::exception& e) {
    quvix::console::error("Can't use the Telegram Bot API address \"" + telegram_api_url + "\"\r" + e.what(),
                          "ERROR");
    return 1;
  }
  register_handlers(bot->getEvents());

  if (!load_lists()) return 1;
  for (const auto& core : registered_cores) run_connector(core.host, core.port);

  run_bot();
}
