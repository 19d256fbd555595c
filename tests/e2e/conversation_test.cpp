// The running bot in conversation with chats through the fake Bot API:
// admission by password, every command from chats that are and are not
// authorized, the list files, and the faults a running bot must survive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bot_fixture.hpp"

namespace qx_e2e {
namespace {

using Texts = std::vector<std::string>;

const Texts PASSWORD_REQUEST{sticker(password_request_sticker), PASSWORD_REQUEST_TEXT};

std::string greeting(const std::string& first_name) {
  return "Hello " + first_name +
         " and welcome to the Quvix++ Zorvo Bot! Please, tell me the password to start conversation.";
}

class Conversation : public BotTest {};

TEST_F(Conversation, PasswordAdmitsAChatForGood) {
  start();
  say(ann, "hello");
  EXPECT_EQ(take(ann, 2), PASSWORD_REQUEST);
  send_sticker(ann);
  EXPECT_EQ(take(ann, 2), PASSWORD_REQUEST);
  say(ann, " " + password);  // anything before the password refuses it
  EXPECT_EQ(take(ann, 2), PASSWORD_REQUEST);
  say(ann, password.substr(0, password.size() - 1));
  EXPECT_EQ(take(ann, 2), PASSWORD_REQUEST);
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::file("chatlist.json")));

  say(ann, password + " and more");
  EXPECT_EQ(take(ann, 3), (Texts{sticker(access_granted_sticker), "Access granted", "ann joined us"}));
  EXPECT_EQ(ConfigRoot::read("chatlist.json"), "[501]");

  admit(bob);
  EXPECT_EQ(take(ann, 1), Texts{"bob joined us"});
  EXPECT_EQ(ConfigRoot::read("chatlist.json"), "[501,502]");

  // An authorized chat gets only the sticker, whatever it sends.
  say(ann, password);
  send_sticker(ann);
  say(ann, "plain text");
  EXPECT_EQ(take(ann, 3), (Texts{sticker(known_chat_sticker), sticker(known_chat_sticker), sticker(known_chat_sticker)}));
  EXPECT_TRUE(take(bob).empty());
}

TEST_F(Conversation, AdmissionSurvivesARestart) {
  ConfigRoot::write("chatlist.json", "[501]");
  start();
  say(ann, "/list");
  EXPECT_EQ(take(ann, 1), Texts{"No cores registered at the moment"});
}

TEST_F(Conversation, ChatsNotAuthorizedAreAskedForThePassword) {
  start(false);
  for (const std::string command :
       {"/enable", "/disable", "/register core.local 45045", "/unregister core.local 45045", "/list", "/list@qx_test_bot"}) {
    say(ann, command);
    EXPECT_EQ(take(ann, 2), PASSWORD_REQUEST) << command;
  }
  // Words without a handler get no answer at all.
  for (const std::string command : {"/Start", "/help", "/", "/listing"}) {
    say(ann, command);
    EXPECT_TRUE(take(ann).empty()) << command;
  }
  say(ann, "/start");
  EXPECT_EQ(take(ann, 1), Texts{greeting("Ann")});
  EXPECT_EQ(nlohmann::json::parse(ConfigRoot::read("configuration.json")).value("enabled", true), false);
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::file("cores.json")));
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::file("chatlist.json")));
}

TEST_F(Conversation, RelaySwitchIsStoredAndAnnounced) {
  ConfigRoot::write("chatlist.json", "[501,502]");
  start(false);
  say(ann, "/start");
  EXPECT_EQ(take(ann, 1), Texts{greeting("Ann")});  // greeted, no sticker, even when authorized

  say(ann, "/enable");
  EXPECT_EQ(take(ann, 1), Texts{"Enabled by ann"});
  EXPECT_EQ(take(bob, 1), Texts{"Enabled by ann"});
  EXPECT_EQ(nlohmann::json::parse(ConfigRoot::read("configuration.json")).value("enabled", false), true);

  std::filesystem::remove(ConfigRoot::file("configuration.json"));  // a change rewrites it; no change must not
  say(bob, "/enable");
  EXPECT_EQ(take(bob, 1), Texts{"I'm already enabled, dude!"});
  EXPECT_TRUE(take(ann).empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::file("configuration.json")));

  say(bob, "/disable");
  EXPECT_EQ(take(ann, 1), Texts{"Disabled by bob"});
  EXPECT_EQ(take(bob, 1), Texts{"Disabled by bob"});
  EXPECT_EQ(nlohmann::json::parse(ConfigRoot::read("configuration.json")).value("enabled", true), false);
  say(bob, "/disable");
  EXPECT_EQ(take(bob, 1), Texts{"Disabled already, man!"});
  EXPECT_TRUE(take(ann).empty());
}

TEST_F(Conversation, CoresAreRegisteredListedAndUnregistered) {
  ConfigRoot::write("chatlist.json", "[501,502]");
  start();
  const std::string usage = "Command usage:\n/register <host> <port>\n<host> - host name (string) of core to be "
                            "registered\n<port> - port number (int)\n\nExample:\n/register " +
                            usage_example_host + " 45045";
  for (const std::string wrong : {"/register", "/register core.local", "/register core.local 45045 ",
                                  "/register core.local  45045", "/register core.local port"}) {
    say(ann, wrong);
    EXPECT_EQ(take(ann, 1), Texts{usage}) << wrong;
  }
  say(ann, "/unregister x");
  EXPECT_EQ(take(ann, 1), Texts{"Command usage:\n/unregister <host> <port>\n<host> - host name (string) of core to be "
                             "unregistered\n<port> - port number (int)\n\nExample:\n/unregister " +
                             usage_example_host + " 45045"});

  // Port 0 is accepted; its connector does not start. The host keeps its
  // markup in answers and the list, not in announcements.
  say(ann, "/register@qx_test_bot a|b 0");
  EXPECT_EQ(take(ann, 1), Texts{"Core a = b:0 registered by ann"});
  EXPECT_EQ(take(bob, 1), Texts{"Core a = b:0 registered by ann"});
  say(bob, "/register a|b 0");
  EXPECT_EQ(take(bob, 1), Texts{"Core a|b:0 is already registered"});
  say(bob, "/register A|b +000");
  EXPECT_EQ(take(bob, 1), Texts{"Core A = b:0 registered by bob"});
  // An address that does not parse only costs its connector failed attempts.
  say(bob, "/register [x 45045");
  EXPECT_EQ(take(bob, 1), Texts{"Core [x:45045 registered by bob"});
  EXPECT_TRUE(bot->wait_for_output("cannot connect to https://[x:45045/")) << bot->output();
  EXPECT_EQ(ConfigRoot::read("cores.json"),
            R"([{"host":"a|b","port":0},{"host":"A|b","port":0},{"host":"[x","port":45045}])");

  take(ann, 2);  // the two registrations by bob
  say(ann, "/list");
  EXPECT_EQ(take(ann, 1), Texts{"Registered cores:\na|b:0\nA|b:0\n[x:45045"});

  say(ann, "/unregister a|b 1");
  EXPECT_EQ(take(ann, 1), Texts{"Core a|b:1 is not registered"});
  EXPECT_FALSE(std::filesystem::exists(sudo_log()));

  say(ann, "/unregister a|b 0");
  EXPECT_EQ(take(ann, 1), Texts{"Core a = b:0 unregistered by ann"});
  EXPECT_EQ(take(bob, 1), Texts{"Core a = b:0 unregistered by ann"});
  EXPECT_EQ(ConfigRoot::read("cores.json"), R"([{"host":"A|b","port":0},{"host":"[x","port":45045}])");
  // Confirmed before the restart command runs: wait for the command.
  ASSERT_TRUE(bot->wait_until([&] { return std::filesystem::exists(sudo_log()); }));
  std::ifstream log(sudo_log());
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(line, "systemctl restart qx-zorvo");
  EXPECT_FALSE(std::getline(log, line));

  say(ann, "/unregister A|b 0");
  say(ann, "/unregister [x 45045");
  EXPECT_EQ(ConfigRoot::read("cores.json"), "null");
  say(ann, "/list");
  EXPECT_EQ(take(ann, 3).back(), "No cores registered at the moment");
}

// The restart ends the process: the updates handled up to the "unregister",
// that one included, are confirmed first, or the restarted service would
// handle them again.
TEST_F(Conversation, UpdatesAreConfirmedBeforeTheRestart) {
  ConfigRoot::write("chatlist.json", "[501]");
  ConfigRoot::write("cores.json", R"([{"host":"core.invalid","port":0}])");
  const auto release = ConfigRoot::root() / "sudo.release";
  start(true, {"QX_FAKE_SUDO_RELEASE=" + release.string()});
  const auto before = api.push_text_message(ann, "/list");
  const auto unregister = api.push_text_message(ann, "/unregister core.invalid 0");
  ASSERT_TRUE(bot->wait_until([&] { return std::filesystem::exists(sudo_log()); }));
  // The restart command is running now and holds the handler.
  EXPECT_TRUE(confirmed(api.calls(), unregister));
  const auto queued = api.queued_update_ids();
  EXPECT_EQ(std::count(queued.begin(), queued.end(), before), 0);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), unregister), 0);
  std::ofstream(release).put('x');
  say(ann, "/list");
  EXPECT_EQ(take(ann, 3).back(), "No cores registered at the moment");
}

TEST_F(Conversation, RestartGoesAheadWhenTheConfirmationFails) {
  ConfigRoot::write("chatlist.json", "[501]");
  ConfigRoot::write("cores.json", R"([{"host":"core.invalid","port":0}])");
  start();
  // The long poll's request is waiting; the next one is the confirmation.
  ASSERT_TRUE(api.wait_for(
      [](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(),
                           [](const auto& c) { return c.method == "getUpdates" && c.status == 0; });
      },
      std::chrono::seconds(20)));
  api.inject("getUpdates", qx_test::FakeFault::server_error(400, "Bad Request: refused for the test"));
  api.push_text_message(ann, "/unregister core.invalid 0");
  ASSERT_TRUE(bot->wait_until([&] { return std::filesystem::exists(sudo_log()); }));
  EXPECT_TRUE(bot->wait_for_output("Bad Request: refused for the test")) << bot->output();
  EXPECT_NE(bot->output().find("Can't confirm the handled updates"), std::string::npos);
}

// One undeliverable answer is reported; the service goes on.
TEST_F(Conversation, FailingHandlerIsReportedAndPollingGoesOn) {
  start();
  api.block_chat(carl.id);
  const auto failed = say(carl, "/list");
  EXPECT_TRUE(bot->wait_for_output("handle_list_command() failed")) << bot->output();
  EXPECT_NE(bot->output().find("Forbidden: bot was blocked by the user"), std::string::npos);
  say(ann, "/start");
  EXPECT_EQ(take(ann, 1), Texts{greeting("Ann")});
  const auto queued = api.queued_update_ids();
  EXPECT_EQ(std::count(queued.begin(), queued.end(), failed), 0);  // handled, not to be retried
  EXPECT_FALSE(bot->wait_exit(std::chrono::milliseconds(0)).has_value());
}

TEST_F(Conversation, WrongTypedSwitchIsReportedAndPollingGoesOn) {
  ConfigRoot::write("chatlist.json", "[501]");
  ConfigRoot::write("configuration.json", nlohmann::json{{"telegram_api_key", api.token()},
                                                         {"password", password},
                                                         {"telegram_api_url", api.base_url()},
                                                         {"enabled", "yes"}}
                                              .dump());
  bot = std::make_unique<BotProcess>(std::vector<std::string>{"run"}, sudo_log());
  ASSERT_TRUE(bot->wait_for_output("Long poll started"));
  say(ann, "/enable");
  EXPECT_TRUE(bot->wait_for_output("handle_enable_command() failed")) << bot->output();
  EXPECT_TRUE(take(ann).empty());
  say(ann, "/list");
  EXPECT_EQ(take(ann, 1), Texts{"No cores registered at the moment"});
}

TEST_F(Conversation, BroadcastReachesEveryChatThatCanBeReached) {
  ConfigRoot::write("chatlist.json", "[501,502,503]");
  start(false);
  api.block_chat(bob.id);
  say(ann, "/enable");
  EXPECT_EQ(take(ann, 1), Texts{"Enabled by ann"});
  EXPECT_EQ(take(carl, 1), Texts{"Enabled by ann"});
  EXPECT_TRUE(take(bob).empty());
  EXPECT_TRUE(bot->wait_for_output("Can't send a message to chat 502")) << bot->output();
}

// An update the bot cannot read is reported by its id and what is wrong
// with it, never by its content, and counts as handled: the rest of its
// batch is handled, and it does not come back to fail every later start.
TEST_F(Conversation, UnreadableUpdatesAreReportedAndTheBatchGoesOn) {
  ConfigRoot::write("chatlist.json", "[501]");
  const nlohmann::json good = {{"message",
                                {{"message_id", 1},
                                 {"date", 1700000000},
                                 {"chat", {{"id", ann.id}, {"type", "private"}, {"first_name", "Ann"}}},
                                 {"from", {{"id", ann.id}, {"is_bot", false}, {"first_name", "Ann"}}},
                                 {"text", password}}}};
  const auto patched = [&](const std::string& op, const std::string& path, const nlohmann::json& value = nullptr) {
    nlohmann::json change = {{"op", op}, {"path", path}};
    if (op == "replace") change["value"] = value;
    return good.patch(nlohmann::json::array({change}));
  };
  // All queued before the start: one batch.
  api.push_text_message(ann, "/list");
  const std::vector<std::pair<std::int64_t, std::string>> bad{
      {api.push_update(patched("replace", "/message/from", nullptr)), "message.from is null, not an object"},
      {api.push_update(patched("replace", "/message", nlohmann::json::array())), "message is an array, not an object"},
      {api.push_update(patched("remove", "/message/chat")), "message.chat is missing"},
      {api.push_update(patched("replace", "/message/chat/id", std::to_string(ann.id))),
       "message.chat.id is a string, not an integer"},
      {api.push_update(patched("replace", "/message/chat/id", nlohmann::json::parse("18446744073709551616"))),
       "message.chat.id is not an integer of at most 64 bits"},
      {api.push_update(patched("replace", "/message/text", 5)), "message.text is a number, not a string"}};
  const auto last = api.push_text_message(ann, "/list");
  start();
  wait_handled(last);
  EXPECT_EQ(take(ann, 2), (Texts{"No cores registered at the moment", "No cores registered at the moment"}));
  const std::string out = bot->output();
  for (const auto& [id, what] : bad) {
    EXPECT_NE(out.find("Can't read update " + std::to_string(id)), std::string::npos) << id << "\n" << out;
    EXPECT_NE(out.find(what), std::string::npos) << what << "\n" << out;
  }
  EXPECT_TRUE(api.queued_update_ids().empty());
  EXPECT_FALSE(bot->wait_exit(std::chrono::milliseconds(0)).has_value()) << out;
}

// Not saved means not unregistered: the restart would load the old file and
// bring the core back. So the chat hears why, nobody hears of a change, and
// the service does not restart.
TEST_F(Conversation, UnregisterThatCannotBeSavedChangesNothing) {
  ConfigRoot::write("chatlist.json", "[501,502]");
  ConfigRoot::write("cores.json", R"([{"host":"core.invalid","port":0}])");
  start();
  // A non-empty folder where the file goes: the final rename fails, for root too.
  std::filesystem::remove(ConfigRoot::file("cores.json"));
  std::filesystem::create_directories(ConfigRoot::file("cores.json") / "keep");
  say(ann, "/unregister core.invalid 0");
  EXPECT_EQ(take(ann, 1),
            Texts{"Core core.invalid:0 could not be unregistered because the core list could not be saved"});
  EXPECT_TRUE(take(bob).empty());
  EXPECT_TRUE(bot->wait_for_output("Core list not saved, so the core stays registered")) << bot->output();
  EXPECT_FALSE(std::filesystem::exists(sudo_log()));
  say(ann, "/list");
  EXPECT_EQ(take(ann, 1), Texts{"Registered cores:\ncore.invalid:0"});
  EXPECT_FALSE(std::filesystem::exists(sudo_log()));
}

// A list that cannot be rewritten keeps its old file, says so, and the
// change holds in memory.
TEST_F(Conversation, FailedListRewriteIsReportedAndKeptInMemory) {
  start();
  // A non-empty folder where the files go: the final rename fails, for root too.
  std::filesystem::create_directories(ConfigRoot::file("chatlist.json") / "keep");
  std::filesystem::create_directories(ConfigRoot::file("cores.json") / "keep");
  say(ann, password);
  EXPECT_EQ(take(ann, 3), (Texts{sticker(access_granted_sticker), "Access granted", "ann joined us"}));
  EXPECT_TRUE(bot->wait_for_output("Chat list change kept in memory only")) << bot->output();
  say(ann, "/register core.local 0");
  EXPECT_EQ(take(ann, 1), Texts{"Core core.local:0 registered by ann"});
  EXPECT_TRUE(bot->wait_for_output("Core list change kept in memory only")) << bot->output();
  say(ann, "/list");
  EXPECT_EQ(take(ann, 1), Texts{"Registered cores:\ncore.local:0"});
  for (const auto& entry : std::filesystem::directory_iterator(ConfigRoot::root() / "zorvo"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
}

// The bot's folder on a small tmpfs of its own, mounted in a private mount
// namespace, so that the test can fill it up and free it again: a write
// there fails with ENOSPC, for root too. The test reaches the folder as
// the bot sees it, through /proc/<pid>/root.
class SmallDisk : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    ConfigRoot::write("chatlist.json", "[502]");
    ConfigRoot::write("cores.json", R"([{"host":"core.invalid","port":0}])");
  }

  void start_on_small_disk() {
    // Copies the prepared files onto the new tmpfs, then runs the bot.
    const std::string mount_and_run =
        "folder=$1; shift; seed=$(mktemp -d) && cp -a \"$folder/.\" \"$seed/\" && "
        "mount -t tmpfs -o size=64k tmpfs \"$folder\" && cp -a \"$seed/.\" \"$folder/\" && rm -rf \"$seed\" && "
        "exec \"$@\"";
    start(true, {}, {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", mount_and_run, "sh", (ConfigRoot::root() / "zorvo").string()});
    struct statfs info {};
    ASSERT_EQ(::statfs(seen("").c_str(), &info), 0);
    ASSERT_EQ(info.f_type, static_cast<decltype(info.f_type)>(TMPFS_MAGIC)) << "the folder is not on the small tmpfs";
  }

  std::filesystem::path seen(const std::string& name) const {
    return "/proc/" + std::to_string(bot->pid()) + "/root" + (ConfigRoot::root() / "zorvo" / name).string();
  }

  std::string read_seen(const std::string& name) const {
    std::ifstream in(seen(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Fills the tmpfs to the last byte. Bounded, and only on that tmpfs.
  void fill() {
    struct statfs info {};
    ASSERT_EQ(::statfs(seen("").c_str(), &info), 0);
    ASSERT_EQ(info.f_type, static_cast<decltype(info.f_type)>(TMPFS_MAGIC));
    const int fd = ::open(seen("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    int error = 0;
    for (int i = 0; i < 64 && error == 0; ++i)
      if (::write(fd, block.data(), block.size()) < 0) error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC);
  }

  void free_space() { ASSERT_TRUE(std::filesystem::remove(seen("filler"))); }

  // Ann is admitted and the relay switched off while nothing can be saved;
  // both chats are told as usual.
  void change_while_full() {
    fill();
    say(ann, password);
    EXPECT_EQ(take(ann, 3), (Texts{sticker(access_granted_sticker), "Access granted", "ann joined us"}));
    EXPECT_TRUE(bot->wait_for_output("Chat list change kept in memory only")) << bot->output();
    say(ann, "/disable");
    EXPECT_EQ(take(ann, 1), Texts{"Disabled by ann"});
    EXPECT_TRUE(bot->wait_for_output("Settings change kept in memory only")) << bot->output();
    take(bob, 2);
  }
};

// The restart reloads the files, so whatever lives in memory only would be
// lost: a change whose rewrite failed is written again before the restart.
TEST_F(SmallDisk, ChangesKeptInMemorySurviveTheRestart) {
  start_on_small_disk();
  change_while_full();
  free_space();
  say(ann, "/unregister core.invalid 0");
  EXPECT_EQ(take(ann, 1), Texts{"Core core.invalid:0 unregistered by ann"});
  EXPECT_EQ(take(bob, 1), Texts{"Core core.invalid:0 unregistered by ann"});
  ASSERT_TRUE(bot->wait_until([&] { return std::filesystem::exists(sudo_log()); }));
  EXPECT_EQ(read_seen("chatlist.json"), "[501,502]");
  EXPECT_EQ(read_seen("cores.json"), "null");
  const std::string configuration = read_seen("configuration.json");
  ASSERT_FALSE(configuration.empty());
  EXPECT_EQ(nlohmann::json::parse(configuration).value("enabled", true), false);

  // The restarted service, on the files as they were at the restart.
  for (const std::string name : {"chatlist.json", "cores.json", "configuration.json"})
    ConfigRoot::write(name, read_seen(name));
  bot->kill();
  bot->wait_exit();
  bot = std::make_unique<BotProcess>(std::vector<std::string>{"run"}, sudo_log());
  ASSERT_TRUE(bot->wait_for_output("Long poll started")) << bot->output();
  say(ann, "/disable");
  EXPECT_EQ(take(ann, 1), Texts{"Disabled already, man!"});
}

// Still not saved: no restart, nothing announced, and the service goes on
// with everything it holds.
TEST_F(SmallDisk, NoRestartWhileAChangeCannotBeSaved) {
  start_on_small_disk();
  change_while_full();
  say(ann, "/unregister core.invalid 0");
  EXPECT_EQ(take(ann, 1), Texts{"Core core.invalid:0 could not be unregistered because the configuration and the "
                             "chat list could not be saved"});
  EXPECT_TRUE(take(bob).empty());
  EXPECT_FALSE(std::filesystem::exists(sudo_log()));
  say(ann, "/list");
  EXPECT_EQ(take(ann, 1), Texts{"Registered cores:\ncore.invalid:0"});
  say(ann, "/disable");
  EXPECT_EQ(take(ann, 1), Texts{"Disabled already, man!"});
  EXPECT_EQ(read_seen("chatlist.json"), "[502]");
}

}  // namespace
}  // namespace qx_e2e
