// Start-up of the real binary: the build switch, the deployment and command
// word checks, the configuration and the list files, each with its output
// and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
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
  std::optional<std::string> whole_output = std::nullopt;

  friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }
};

const std::string PASSWORD = "s3cret-Pass";

void deployed_with(const qx_test::FakeBotApi& api) {
  ConfigRoot::write_configuration(api.token(), PASSWORD, api.base_url(), false);
}

// Neither the token nor the password in any output: the harness's own and
// whatever the configuration under test holds.
void expect_no_secret(const BotProcess& bot, std::vector<std::string> secrets) {
  const auto config = nlohmann::json::parse(ConfigRoot::read("configuration.json"), nullptr, false);
  for (const char* key : {"telegram_api_key", "password"})
    if (config.is_object() && config.contains(key) && config[key].is_string() &&
        !config[key].get<std::string>().empty())
      secrets.push_back(config[key]);
  for (const auto& stream : {bot.output(), bot.errors()})
    for (const auto& secret : secrets) EXPECT_EQ(stream.find(secret), std::string::npos) << "printed: " << secret;
}

void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    const auto found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing \"" << text << "\" in:\n" << out.substr(0, 4096);
    at = found + text.size();
  }
}

// The console wraps a block's lines between words, leaving the blank at the
// end of the line and indenting the next; where a text's place on its line
// depends on how long the checkout's path is, look for it with the wraps
// taken out.
std::string unwrapped(std::string out) {
  static const std::string wrap = " \n  ";
  for (auto at = out.find(wrap); at != std::string::npos; at = out.find(wrap, at + 1)) out.replace(at, wrap.size(), " ");
  return out;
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
  expect_in_order(out, c.expected);
  if (c.whole_output) {
    EXPECT_EQ(out, *c.whole_output);
  }
  expect_no_secret(bot, {api.token(), PASSWORD});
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
                      ConfigRoot::write_configuration(api.token(), PASSWORD, "http://localhost:1", false);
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
        // No user name was learnt, so no "Bot username: " line.
        StartupCase{"TokenRefused",
                    [](const auto& api) {
                      ConfigRoot::write_configuration("999:wrong", PASSWORD, api.base_url(), false);
                    },
                    {"run"}, 1, false, {"error: Unauthorized\n"}, "error: Unauthorized\n"}),
    [](const auto& info) { return info.param.name; });

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string TOKEN = "123456:AAH-startup-token";

// A configuration that does not parse is named by the fault and where it
// is; the text the parser read up to it is the token or the password.
struct SecretCase {
  std::string name;
  std::string content;
  std::string read_before_the_fault;
  friend void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }
};

class SecretConfiguration : public testing::TestWithParam<SecretCase> {
 protected:
  void SetUp() override { ConfigRoot::reset(); }
};

TEST_P(SecretConfiguration, ParseErrorNamesTheFaultNotTheTextRead) {
  const auto& c = GetParam();
  ConfigRoot::write("configuration.json", c.content);
  BotProcess bot({"run"});
  ASSERT_EQ(bot.wait_exit(), 1) << bot.output();
  const std::string out = bot.output();
  EXPECT_FALSE(out.starts_with(BANNER_START)) << out;
  EXPECT_NE(out.find("Error while parsing the application's configuration file"), std::string::npos) << out;
  EXPECT_NE(out.find("] parse error at line "), std::string::npos) << out;
  EXPECT_EQ(out.find("last read"), std::string::npos) << out;
  EXPECT_LT(out.size(), 1024u);
  expect_no_secret(bot, {TOKEN, PASSWORD, c.read_before_the_fault});
  EXPECT_EQ(ConfigRoot::read("configuration.json"), c.content);
}

const std::string WITH_TOKEN = "{\"telegram_api_key\":\"" + TOKEN + "\",\"password\":\"";

INSTANTIATE_TEST_SUITE_P(
    Files, SecretConfiguration,
    testing::Values(
        SecretCase{"CutInsideTheToken", "{\"password\":\"" + PASSWORD + "\",\"telegram_api_key\":\"123456:AAH-sta",
                   "123456:AAH-sta"},
        SecretCase{"TabInThePassword", WITH_TOKEN + "s3cret\t-Pass\"}", "s3cret"},
        SecretCase{"LineFeedInThePassword", WITH_TOKEN + "s3cret\n-Pass\"}", "s3cret"},
        SecretCase{"BadEscapeInThePassword", WITH_TOKEN + "s3cret\\q-Pass\"}", "s3cret"},
        SecretCase{"Latin1ByteInThePassword", WITH_TOKEN + "s3cret\xe9-Pass\"}", "s3cret"},
        SecretCase{"HugeUnterminatedPassword", WITH_TOKEN + "s3cret" + std::string(20 << 20, 'P'), "s3cret"}),
    [](const auto& info) { return info.param.name; });

// Files refused at start-up with a short report, left as they are: nested
// deeper than writing them back could recurse, or with a huge bad part.
struct RefusedCase {
  std::string name;
  std::string file;
  std::string content;
  bool banner;
  std::vector<std::string> expected;  // each appears in the output, in this order
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedFile : public testing::TestWithParam<RefusedCase> {
 protected:
  qx_test::FakeBotApi api;
  void SetUp() override { ConfigRoot::reset(); }
};

TEST_P(RefusedFile, EndsStartUpAndLeavesTheFile) {
  const auto& c = GetParam();
  deployed_with(api);
  ConfigRoot::write(c.file, c.content);
  BotProcess bot({"run"});
  ASSERT_EQ(bot.wait_exit(), 1) << bot.output().substr(0, 4096);
  const std::string out = bot.output();
  EXPECT_EQ(out.starts_with(BANNER_START), c.banner) << out.substr(0, 4096);
  expect_in_order(out, c.expected);
  EXPECT_LT(out.size(), 2048u);
  expect_no_secret(bot, {api.token(), PASSWORD});
  EXPECT_EQ(bot.errors().find("Sanitizer"), std::string::npos) << bot.errors().substr(0, 4096);
  EXPECT_EQ(ConfigRoot::read(c.file), c.content);
}

const std::string CONFIG_START = "Error while parsing the application's configuration file";
const std::string LIST_START = "Error while parsing the file \"";
const std::string TOO_DEEP = "arrays and objects nested deeper than 32 levels";

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFile,
    testing::Values(
        // Without "enabled", start-up writes it at once; with it, the next
        // "/disable" would.
        RefusedCase{"DeepMemberOfTheConfiguration", "configuration.json",
                    WITH_TOKEN + PASSWORD + "\",\"x\":" + deep(200000) + "}", false, {CONFIG_START, TOO_DEEP}},
        RefusedCase{"DeepMemberBesideTheSwitch", "configuration.json",
                    WITH_TOKEN + PASSWORD + "\",\"enabled\":true,\"x\":" + deep(200000) + "}", false,
                    {CONFIG_START, TOO_DEEP}},
        RefusedCase{"DeepChatList", "chatlist.json", deep(200000), true, {LIST_START, "chatlist.json\"", TOO_DEEP}},
        RefusedCase{"DeepCoreList", "cores.json", deep(200000), true, {LIST_START, "cores.json\"", TOO_DEEP}},
        RefusedCase{"LongChatListElement", "chatlist.json", "[1,\"" + std::string(1 << 20, 'x') + "\"]", true,
                    {LIST_START, "chatlist.json\"", "chat list element 1 is a string, not a chat identifier"}},
        RefusedCase{"DeepCoreListElement", "cores.json", "[{\"host\":\"a\",\"port\":1}," + deep(20) + "]", true,
                    {LIST_START, "cores.json\"", "core list element 1 is an array, not an object"}},
        RefusedCase{"HugeUnterminatedChatList", "chatlist.json", "[\"" + std::string(20 << 20, 'x'), true,
                    {LIST_START, "chatlist.json\"", "[json.exception.parse_error.101]", "..."}}),
    [](const auto& info) { return info.param.name; });

// Opening a FIFO for reading waits for a writer: start-up would hang for
// ever without a word. Each file that is no regular file is refused at once.
class NotARegularFile : public testing::TestWithParam<const char*> {
 protected:
  qx_test::FakeBotApi api;
  void SetUp() override { ConfigRoot::reset(); }
};

TEST_P(NotARegularFile, IsRefusedAtOnce) {
  const std::string name = GetParam();
  deployed_with(api);
  std::filesystem::remove(ConfigRoot::file(name));
  ASSERT_EQ(::mkfifo(ConfigRoot::file(name).c_str(), 0600), 0);
  BotProcess bot({"run"});
  ASSERT_EQ(bot.wait_exit(), 1) << "still running:\n" << bot.output();
  const std::string out = bot.output();
  EXPECT_EQ(out.starts_with(BANNER_START), name != "configuration.json") << out;
  expect_in_order(unwrapped(out),
                  {error_title("ERROR"), "Can't read file \"" + ConfigRoot::file(name).string() + "\": not a regular file"});
  EXPECT_TRUE(std::filesystem::is_fifo(ConfigRoot::file(name)));
  EXPECT_EQ(api.calls("getMe").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, NotARegularFile, testing::Values("configuration.json", "chatlist.json", "cores.json"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

// The depth is refused before a tree of it is built: a file a few million
// levels deep costs about its own size, not the many times more its tree
// would. The refusal of a small file gives the process's own size; the
// child's peak also counts the test's own memory, which it shares until it
// runs the binary, the same for both.
TEST(HugeDeepFile, IsRefusedWithinAboutItsOwnSizeOfMemory) {
  qx_test::FakeBotApi api;
  const auto peak_for = [&](std::size_t levels) -> long {
    ConfigRoot::reset();
    deployed_with(api);
    {
      std::string text;
      text.reserve(6 * levels + 1);
      for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
      text += '0';
      text.append(levels, '}');
      ConfigRoot::write("cores.json", text);
    }
    BotProcess bot({"run"});
    EXPECT_EQ(bot.wait_exit(std::chrono::seconds(60)), 1) << bot.output().substr(0, 4096);
    EXPECT_NE(bot.output().find(TOO_DEEP), std::string::npos) << bot.output().substr(0, 4096);
    return bot.peak_resident_kib().value_or(0);
  };
  const long small = peak_for(40);
  const long huge = peak_for(3'000'000);  // 18 MB
  const long size_kib = static_cast<long>(std::filesystem::file_size(ConfigRoot::file("cores.json")) / 1024);
  ASSERT_GT(small, 0);
  EXPECT_LT(huge, small + size_kib) << "small file: " << small << " KiB";
}

TEST(BuildSwitch, PrintsTheVersionAloneOnAMachineNotDeployed) {
  ConfigRoot::reset(false);
  BotProcess bot({"-b"});
  ASSERT_EQ(bot.wait_exit(), 0);
  EXPECT_TRUE(std::regex_match(bot.output(), std::regex(R"(\d\d\.\d\d\.\d\d\.\d{4}\n)"))) << bot.output();
  EXPECT_FALSE(std::filesystem::exists(ConfigRoot::root() / "zorvo"));
}

TEST(FirstStart, CreatesTheConfigurationForItsOwnerAlone) {
  ConfigRoot::reset();
  std::filesystem::remove_all(ConfigRoot::root() / "zorvo");
  const mode_t previous = ::umask(022);
  BotProcess bot({"anything"});
  ::umask(previous);
  ASSERT_EQ(bot.wait_exit(), 1);
  EXPECT_NE(bot.output().find("Telegram API Key is not specified"), std::string::npos) << bot.output();
  EXPECT_EQ(bot.output().find("QX-ZORVO version"), std::string::npos);
  EXPECT_EQ(ConfigRoot::read("configuration.json"), R"({"enabled":false})");
  struct stat info {};
  ASSERT_EQ(::stat(ConfigRoot::file("configuration.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((ConfigRoot::root() / "zorvo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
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

// The user name line waits for getMe's answer and is written whole, even
// while a connector is already logging.
TEST_F(RunningStart, UsernameLineIsWrittenWholeOnceGetMeAnswers) {
  ConfigRoot::write("cores.json", R"([{"host":"[x","port":45045}])");
  api.inject("getMe", qx_test::FakeFault::delay(std::chrono::seconds(3)));
  start();
  const std::string out = bot->output();
  const auto at = out.find("Bot username: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out;
  EXPECT_EQ(out.substr(at, out.find('\n', at) + 1 - at), "Bot username: " + api.bot_username() + "\n") << out;
  EXPECT_LT(out.find("cannot connect to https://[x:45045/"), at) << "the connector logged only later:\n" << out;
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
