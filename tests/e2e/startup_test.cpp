// Start-up of the real binary: the build switch, the deployment and command
// word checks, the configuration and the list files, each with its output
// and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "bot_fixture.hpp"

namespace qx_e2e {
namespace {

const std::string STARS = std::string(50, '*') + "\n";
const std::string BANNER_START = STARS + "* QX-ZORVO version ";

std::string error_title(const std::string& title) { return "\x1b[41;97m " + title + " \x1b[0m"; }

struct StartupCase {
  std::string name;
  std::function<void(const qx_test::FakeBotApi&)> setup;
  std::vector<std::string> arguments;
  int status;
  bool banner;
  std::vector<std::string> expected;  // each appears in the output, in this order

  friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }
};

void deployed_with(const qx_test::FakeBotApi& api) {
  ConfigRoot::write_configuration(api.token(), "pw", api.base_url(), false);
}

class Startup : public testing::TestWithParam<StartupCase> {
 protected:
  qx_test::FakeBotApi api;
  void SetUp() override { ConfigRoot::reset(); }
};

TEST_P(Startup, ReportsAndEnds) {
  const auto& c = GetParam();
  if (c.setup) c.setup(api);
  BotProcess bot(c.arguments);
  const auto status = bot.wait_exit();
  ASSERT_TRUE(status.has_value()) << bot.output();
  EXPECT_EQ(*status, c.status) << bot.output();
  const std::string out = bot.output();
  EXPECT_EQ(out.starts_with(BANNER_START), c.banner) << out;
  std::size_t at = 0;
  for (const auto& text : c.expected) {
    const auto found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing \"" << text << "\" in:\n" << out;
    at = found + text.size();
  }
  EXPECT_EQ(out.find(api.token()), std::string::npos);
  EXPECT_EQ(bot.errors().find("Sanitizer"), std::string::npos) << bot.errors();
}

const std::string NOT_DEPLOYED_TEXT =
    "QUVIX XANTO bundle should be deployed on this machine before executing any commands\x1b[0m\n  \x1b[0mRun "
    "\x1b[94mqx-configurator --deploy\x1b[0m command to deploy QUVIX XANTO on this machine";

const std::string OPTIONS_TEXT =
    "Allowed Options:\n"
    "  --command arg         command to execute\n"
    "  --subargs arg         Arguments for command\n"
    "  -h [ --help ]         Show help (this message, actually)\n"
    "  -b [ --build ]        Show current build number and exit\n"
    "  -r [ --run ]          Run\n"
    "\n";

INSTANTIATE_TEST_SUITE_P(
    Checks, Startup,
    testing::Values(
        StartupCase{"UnknownOptionBeforeBuildSwitch", deployed_with, {"-b", "--bogus"}, 1, true,
                    {error_title("ERROR"), "unrecognised option '--bogus'"}},
        StartupCase{"ValueGivenToSwitch", deployed_with, {"--build=yes", "run"}, 1, true, {error_title("ERROR")}},
        StartupCase{"NotDeployed", [](const auto&) { ConfigRoot::reset(false); }, {"run"}, 1, true,
                    {error_title("NOT DEPLOYED"), NOT_DEPLOYED_TEXT}},
        StartupCase{"NoCommandWord", deployed_with, {}, 1, true, {STARS, OPTIONS_TEXT}},
        StartupCase{"HelpAloneIsNoCommandWord", deployed_with, {"-h"}, 1, true, {OPTIONS_TEXT}},
        StartupCase{"NoCommandWordNotDeployed", [](const auto&) { ConfigRoot::reset(false); }, {}, 1, true,
                    {error_title("NOT DEPLOYED")}},
        StartupCase{"PasswordMissing",
                    [](const auto& api) { ConfigRoot::write_configuration(api.token(), "", api.base_url(), false); },
                    {"run"}, 1, false, {error_title("ERROR"), "User password is not specified"}},
        StartupCase{"EmptyTokenAndPassword",
                    [](const auto&) {
                      ConfigRoot::write("configuration.json", R"({"telegram_api_key":"","password":""})");
                    },
                    {"run"}, 1, false, {"Telegram API Key is not specified"}},
        StartupCase{"EmptyConfiguration", [](const auto&) { ConfigRoot::write("configuration.json", ""); },
                    {"run"}, 1, false,
                    {error_title("ERROR"), "Error while parsing the application's configuration file",
                     "zorvo/configuration.json\"", "[json.exception.parse_error"}},
        StartupCase{"MalformedConfiguration",
                    [](const auto&) { ConfigRoot::write("configuration.json", "{\"password\": \"x\" // no\n}"); },
                    {"run"}, 1, false, {"Error while parsing the application's configuration file"}},
        StartupCase{"TokenOfWrongType",
                    [](const auto&) { ConfigRoot::write("configuration.json", R"({"telegram_api_key":5})"); },
                    {"run"}, 1, false, {"Error while parsing the application's configuration file"}},
        StartupCase{"ConfigurationIsAnArray", [](const auto&) { ConfigRoot::write("configuration.json", "[]"); },
                    {"run"}, 1, false, {"Error while parsing the application's configuration file"}},
        StartupCase{"ApiAddressNotHttps",
                    [](const auto& api) {
                      ConfigRoot::write_configuration(api.token(), "pw", "http://localhost:1", false);
                    },
                    {"run"}, 1, false, {error_title("ERROR"), "Telegram Bot API address \"http://localhost:1\""}},
        StartupCase{"EmptyChatList",
                    [](const auto& api) {
                      deployed_with(api);
                      ConfigRoot::write("chatlist.json", "");
                    },
                    {"run"}, 1, true, {error_title("ERROR"), "Error while parsing the file \"", "chatlist.json\""}},
        StartupCase{"ChatListOfTexts",
                    [](const auto& api) {
                      deployed_with(api);
                      ConfigRoot::write("chatlist.json", R"(["42"])");
                    },
                    {"run"}, 1, true, {"Error while parsing the file \"", "chatlist.json\""}},
        StartupCase{"MalformedCoreList",
                    [](const auto& api) {
                      deployed_with(api);
                      ConfigRoot::write("chatlist.json", "[1]");
                      ConfigRoot::write("cores.json", R"([{"host":"a","port":1},])");
                    },
                    {"run"}, 1, true, {"Error while parsing the file \"", "cores.json\""}},
        StartupCase{"CoreWithoutPort",
                    [](const auto& api) {
                      deployed_with(api);
                      ConfigRoot::write("cores.json", R"([{"host":"a"}])");
                    },
                    {"run"}, 1, true, {"Error while parsing the file \"", "cores.json\""}},
        StartupCase{"UnreadableChatList",
                    [](const auto& api) {
                      deployed_with(api);
                      std::filesystem::create_directories(ConfigRoot::file("chatlist.json"));
                    },
                    {"run"}, 1, true, {error_title("ERROR"), "chatlist.json\""}},
        // The token is refused by the identity request: the running bot's
        // failure, after the Bot API's own words; a failure, not a success.
        StartupCase{"TokenRefused",
                    [](const auto& api) {
                      ConfigRoot::write_configuration("999:wrong", "pw", api.base_url(), false);
                    },
                    {"run"}, 1, false, {"error: Unauthorized\n"}}),
    [](const auto& info) { return info.param.name; });

TEST(BuildSwitch, PrintsTheVersionAloneOnAMachineNotDeployed) {
  ConfigRoot::reset(false);
  BotProcess bot({"-b"});
  ASSERT_EQ(bot.wait_exit(), 0);
  EXPECT_TRUE(std::regex_match(bot.output(), std::regex(R"(\d\d\.\d\d\.\d\d\.\d{4}\n)"))) << bot.output();
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::root() / "zorvo"));
}

TEST(FirstStart, CreatesTheConfigurationForItsOwnerAlone) {
  ConfigRoot::reset();
  BotProcess bot({"anything"});
  ASSERT_EQ(bot.wait_exit(), 1);
  EXPECT_NE(bot.output().find("Telegram API Key is not specified"), std::string::npos) << bot.output();
  EXPECT_EQ(bot.output().find("QX-ZORVO version"), std::string::npos);
  EXPECT_EQ(ConfigRoot::read("configuration.json"), R"({"enabled":false})");
  struct stat info {};
  ASSERT_EQ(::stat(ConfigRoot::file("configuration.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

class RunningStart : public BotTest {};

TEST_F(RunningStart, AnnouncesItselfAndPollsWithoutCreatingLists) {
  ConfigRoot::write_configuration(api.token(), password, api.base_url(), std::nullopt);
  // Other keys stay, and the switch is written as off.
  bot = std::make_unique<BotProcess>(std::vector<std::string>{"-r", "start", "extra", "words"});
  ASSERT_TRUE(bot->wait_for_output("Long poll started\n"));
  EXPECT_TRUE(bot->output().starts_with("Bot username: " + api.bot_username() + "\n")) << bot->output();
  // Every pass announces itself; an edited message ends the first pass and reaches no handler.
  const auto edited = api.push_edited_message(ann, "/list");
  ASSERT_TRUE(bot->wait_until([&] { return bot->count("Long poll started\n") >= 2; }, std::chrono::seconds(30)));
  wait_handled(edited);
  EXPECT_TRUE(take(ann).empty());
  const auto config = nlohmann::json::parse(ConfigRoot::read("configuration.json"));
  EXPECT_EQ(config.value("enabled", true), false);
  EXPECT_EQ(config.value("telegram_api_url", ""), api.base_url());
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::file("chatlist.json")));
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::file("cores.json")));
  const auto webhook = api.calls("deleteWebhook");
  ASSERT_EQ(webhook.size(), 1u);
  EXPECT_FALSE(webhook[0].params.value("drop_pending_updates", false));
  const auto polls = api.calls("getUpdates");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(int_param(polls[0].params, "limit"), 100);
  EXPECT_EQ(int_param(polls[0].params, "timeout"), 10);
}

TEST_F(RunningStart, PresentSwitchIsNotRewritten) {
  const std::string config = "{\"telegram_api_key\": \"" + api.token() + "\",\n \"password\": \"" + password +
                             "\", \"telegram_api_url\": \"" + api.base_url() + "\", \"enabled\": \"yes\"}";
  ConfigRoot::write("configuration.json", config);
  bot = std::make_unique<BotProcess>(std::vector<std::string>{"run"});
  ASSERT_TRUE(bot->wait_for_output("Long poll started\n"));
  EXPECT_EQ(ConfigRoot::read("configuration.json"), config);
}

}  // namespace
}  // namespace qx_e2e
