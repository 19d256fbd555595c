// Start-up of the real binary: the build switch, the deployment and command
// word checks, the configuration and the list files, each with its output
// and exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "bot_fixture.hpp"
#include "fake_core.hpp"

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
// end of the line and indenting the next (by two in a block, by one in a log
// line); where a text's place on its line depends on how long the checkout's
// path is, look for it with the wraps taken out.
std::string unwrapped(std::string out, std::size_t indent = 2) {
  const std::string wrap = " \n" + std::string(indent, ' ');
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
// ever without a word. Each file that is no regular file is refused at once,
// and one that cannot even be opened (a socket) says why.
struct SpecialFileCase {
  std::string file;
  bool fifo;  // else a socket
  std::string reason;
  friend void PrintTo(const SpecialFileCase& c, std::ostream* os) { *os << c.file; }
};

class NotARegularFile : public testing::TestWithParam<SpecialFileCase> {
 protected:
  qx_test::FakeBotApi api;
  void SetUp() override { ConfigRoot::reset(); }
};

void make_socket_file(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);  // the file stays
}

TEST_P(NotARegularFile, IsRefusedAtOnce) {
  const auto& c = GetParam();
  deployed_with(api);
  const auto path = ConfigRoot::file(c.file);
  std::filesystem::remove(path);
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else {
    make_socket_file(path);
  }
  BotProcess bot({"run"});
  ASSERT_EQ(bot.wait_exit(), 1) << "still running:\n" << bot.output();
  const std::string out = bot.output();
  EXPECT_EQ(out.starts_with(BANNER_START), c.file != "configuration.json") << out;
  expect_in_order(unwrapped(out), {error_title("ERROR"), "Can't read file \"" + path.string() + "\": " + c.reason});
  EXPECT_EQ(std::filesystem::is_fifo(path), c.fifo);
  EXPECT_EQ(api.calls("getMe").size(), 0u);
}

std::vector<SpecialFileCase> special_files() {
  std::vector<SpecialFileCase> cases;
  for (const char* file : {"configuration.json", "chatlist.json", "cores.json"}) {
    cases.push_back({file, true, "not a regular file"});
    cases.push_back({file, false, "No such device or address"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, NotARegularFile, testing::ValuesIn(special_files()), [](const auto& info) {
  const std::string name = info.param.file;
  return name.substr(0, name.find('.')) + (info.param.fifo ? "Fifo" : "Socket");
});

// A file is refused within about its own size of memory, whatever its
// shape: a file a few million levels deep is refused before a tree of it is
// built, and a flat list is read without one. The refusal of a small file of
// the same shape gives the process's own size; the child's peak also counts
// the test's own memory, which it shares until it runs the binary, the same
// for both.
struct HugeCase {
  std::string name;
  std::string file;
  std::function<std::string(std::size_t)> content;  // of about that many bytes
  std::size_t huge_size;
  std::string refusal;
  friend void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }
};

class HugeFile : public testing::TestWithParam<HugeCase> {
 protected:
  qx_test::FakeBotApi api;
};

TEST_P(HugeFile, IsRefusedWithinAboutItsOwnSizeOfMemory) {
  const auto& c = GetParam();
  const auto peak_for = [&](std::size_t size) -> long {
    ConfigRoot::reset();
    deployed_with(api);
    ConfigRoot::write(c.file, c.content(size));
    BotProcess bot({"run"});
    EXPECT_EQ(bot.wait_exit(std::chrono::seconds(60)), 1) << bot.output().substr(0, 4096);
    EXPECT_NE(unwrapped(bot.output()).find(c.refusal), std::string::npos) << bot.output().substr(0, 4096);
    return bot.peak_resident_kib().value_or(0);
  };
  const long small = peak_for(240);
  const long huge = peak_for(c.huge_size);
  const long size_kib = static_cast<long>(std::filesystem::file_size(ConfigRoot::file(c.file)) / 1024);
  ASSERT_GT(small, 0);
  EXPECT_LT(huge, small + size_kib) << "small file: " << small << " KiB";
}

// {"a":{"a":...0...}}, 6 bytes a level.
std::string deep_objects(std::size_t size) {
  const std::size_t levels = size / 6;
  std::string text;
  text.reserve(6 * levels + 1);
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += '0';
  text.append(levels, '}');
  return text;
}

// [1,1,...,1, cut off before its end: read whole before it is refused.
std::string flat_chat_list(std::size_t size) {
  std::string text = "[";
  text.reserve(size + 2);
  while (text.size() < size) text += "1,";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HugeFile,
    testing::Values(HugeCase{"DeepCoreList", "cores.json", deep_objects, 18'000'000, TOO_DEEP},
                    HugeCase{"FlatChatList", "chatlist.json", flat_chat_list, 20'000'000,
                             "unexpected end of input"}),
    [](const auto& info) { return info.param.name; });

// Reading a file costs time linear in its size, whatever its shape: a file
// of many small objects costs about what a flat file of the same size does
// (a single string, the cheapest there is per byte), not many times more.
// Each file is cut off at its end, so that it is read whole and refused.
struct ShapeCase {
  std::string name;
  std::string file;
  std::string objects_start;
  std::function<std::string(std::size_t)> object;  // the i-th, repeated to the size
  std::string flat_start;  // followed by a string up to the size, never closed
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

class FileShape : public testing::TestWithParam<ShapeCase> {
 protected:
  qx_test::FakeBotApi api;
  void SetUp() override {
    ConfigRoot::reset();
    deployed_with(api);
  }

  // The CPU time the binary took to refuse the file, the least of a few runs.
  std::chrono::microseconds cpu_time_to_refuse(const std::string& content) {
    ConfigRoot::write(GetParam().file, content);
    auto least = std::chrono::microseconds::max();
    for (int run = 0; run < 3; ++run) {
      const auto before = children_cpu_time();
      BotProcess bot({"run"});
      EXPECT_EQ(bot.wait_exit(std::chrono::seconds(120)), 1) << bot.output().substr(0, 4096);
      least = std::min(least, children_cpu_time() - before);
    }
    return least;
  }

  static std::chrono::microseconds children_cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto micros = [](const timeval& t) {
      return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
  }
};

TEST_P(FileShape, CostsTimeLinearInItsSize) {
  const auto& c = GetParam();
  constexpr std::size_t SIZE = 4 << 20;
  std::string objects = c.objects_start;
  objects.reserve(SIZE + 64);
  for (std::size_t i = 0; objects.size() < SIZE; ++i) objects += c.object(i);
  std::string flat = c.flat_start;
  flat.resize(objects.size(), 'a');
  const auto objects_time = cpu_time_to_refuse(objects);
  const auto flat_time = cpu_time_to_refuse(flat);
  EXPECT_LT(objects_time, 10 * flat_time) << "objects: " << objects_time.count() << " us, flat: " << flat_time.count()
                                          << " us";
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileShape,
    testing::Values(ShapeCase{"ConfigurationMember", "configuration.json", "{\"x\":[",
                              [](std::size_t) { return "{},"; }, "{\"x\":\""},
                    // No chat list is an object: it is passed over whole, then refused.
                    ShapeCase{"ChatListObject", "chatlist.json", "{",
                              [](std::size_t i) { return "\"" + std::to_string(i) + "\":{},"; }, "[\""},
                    ShapeCase{"CoreList", "cores.json", "[", [](std::size_t) { return R"({"host":"a","port":1},)"; },
                              "[{\"host\":\""}),
    [](const auto& info) { return info.param.name; });

// Running out of memory while reading any of the three files is a failure
// like any other: an error block and status 1, never an abort. The binary
// runs with a small limit on its address space, which each file needs far
// more than to be held (a sanitizer's own reservations would not fit in it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_TEST_SANITIZED 1
#endif
#endif

struct MemoryCase {
  std::string file;
  std::function<std::string()> content;
  std::string report;  // what the error block begins with
  friend void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.file; }
};

class OutOfMemory : public testing::TestWithParam<MemoryCase> {
 protected:
  qx_test::FakeBotApi api;
  void SetUp() override {
#ifdef QX_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a small address-space limit";
#endif
    ConfigRoot::reset();
    deployed_with(api);
  }
};

constexpr std::size_t ADDRESS_SPACE_LIMIT = 48 << 20;

TEST_P(OutOfMemory, IsReportedAndEndsStartUp) {
  const auto& c = GetParam();
  ConfigRoot::write(c.file, c.content());
  BotProcess bot({"run"}, {}, {}, {"/usr/bin/prlimit", "--as=" + std::to_string(ADDRESS_SPACE_LIMIT)});
  ASSERT_EQ(bot.wait_exit(std::chrono::seconds(60)), 1) << bot.output().substr(0, 4096) << bot.errors();
  const std::string out = unwrapped(bot.output());
  EXPECT_EQ(out.starts_with(BANNER_START), c.file != "configuration.json") << out;
  expect_in_order(out, {error_title("ERROR"), c.report, "std::bad_alloc"});
  EXPECT_LT(out.size(), 2048u);
  EXPECT_EQ(api.calls("getMe").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OutOfMemory,
    testing::Values(
        // A tree of 16 bytes a 2-byte element.
        MemoryCase{"configuration.json",
                   [] {
                     std::string text = WITH_TOKEN + PASSWORD + "\",\"x\":[";
                     for (int i = 0; i < 8'000'000; ++i) text += "0,";
                     return text + "0]}";
                   },
                   CONFIG_START},
        // A set node of 48 bytes a chat identifier of 8.
        MemoryCase{"chatlist.json",
                   [] {
                     std::string text = "[";
                     for (int i = 10'000'000; i < 12'000'000; ++i) text += std::to_string(i) + ",";
                     return text + "0]";
                   },
                   "Can't read file \""},
        // A record and its host on the heap, and the vector's growth.
        MemoryCase{"cores.json",
                   [] {
                     std::string text = "[";
                     for (int i = 0; i < 1'000'000; ++i)
                       text += R"({"host":"core-)" + std::to_string(10'000'000 + i) + R"(.local","port":1},)";
                     return text + R"({"host":"a","port":1}])";
                   },
                   "Can't read file \""}),
    [](const auto& info) {
      const std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

// A rewrite cut short leaves its temporary file in zorvo/ (the
// configuration's holds the token and the password); the next start removes
// it, and only it, before it writes anything, and says so. The cut is a
// limit on the size of files the process may write, which the rewrite of a
// large configuration at start-up passes.
class InterruptedRewrite : public BotTest {};

TEST_F(InterruptedRewrite, LeftOverIsRemovedAtTheNextStart) {
  nlohmann::json config{{"telegram_api_key", api.token()}, {"password", password}, {"telegram_api_url", api.base_url()},
                        {"padding", std::string(64 << 10, 'p')}};
  ConfigRoot::write("configuration.json", config.dump());
  {
    BotProcess cut({"run"}, {}, {}, {"/usr/bin/prlimit", "--fsize=4096", "--core=0"});
    ASSERT_EQ(cut.wait_exit(), 128 + SIGXFSZ) << cut.output();
  }
  const auto zorvo = ConfigRoot::root() / "zorvo";
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(zorvo))
    if (entry.path().filename().string().starts_with(".configuration.json.tmp-")) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  // The service's own temporary names for the other two files as well;
  // nothing else, however close its name.
  const std::vector<std::string> ours = {".chatlist.json.tmp-a1B2c3", ".cores.json.tmp-ZZZZZZ"};
  const std::vector<std::string> others = {".chatlist.json.tmp-a1B2c", ".cores.json.tmp-a1B2c3d",
                                           "cores.json.tmp-a1B2c3",    ".chatlist.json.tmp-a1B2_3",
                                           ".other.json.tmp-a1B2c3",   "notes.txt"};
  for (const auto& name : ours) ConfigRoot::write(name, "[1]");
  for (const auto& name : others) ConfigRoot::write(name, "[1]");
  std::filesystem::create_directory(zorvo / ".cores.json.tmp-folder");
  std::filesystem::create_symlink(zorvo / "notes.txt", zorvo / ".cores.json.tmp-linked");

  bot = std::make_unique<BotProcess>(std::vector<std::string>{"run"}, sudo_log());
  ASSERT_TRUE(bot->wait_for_output("Long poll started")) << bot->output();
  const std::string out = bot->output();
  const std::string line = "Removed 3 temporary files left by interrupted rewrites in \"" + zorvo.string() + "\"";
  EXPECT_EQ(occurrences(unwrapped(out, 1), line), 1u) << out;
  EXPECT_LT(unwrapped(out, 1).find(line), unwrapped(out, 1).find("Bot username: ")) << out;
  EXPECT_FALSE(std::filesystem::exists(left[0]));
  for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(zorvo / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(zorvo / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(zorvo / ".cores.json.tmp-folder"));
  EXPECT_TRUE(std::filesystem::is_symlink(zorvo / ".cores.json.tmp-linked"));
  EXPECT_EQ(nlohmann::json::parse(ConfigRoot::read("configuration.json")).value("enabled", true), false);
}

// The restart command gets no socket of the service: neither the Bot API
// client's connections nor a connector's, which it would otherwise hold
// open for as long as it runs.
class RestartCommand : public BotTest {
 protected:
  qx_test::FakeCore core;
};

TEST_F(RestartCommand, InheritsNoSocket) {
  using Action = qx_test::FakeCore::Action;
  core.set_script({Action::text(qx_test::wire::handshake({"3", "core-a", "26.02.20.1006", " ", " "})),
                   Action::text(qx_test::wire::ready())});
  ConfigRoot::write("chatlist.json", "[501]");
  ConfigRoot::write("cores.json", R"([{"host":"localhost","port":)" + std::to_string(core.port()) +
                                      R"(},{"host":"core.invalid","port":0}])");
  const auto descriptors = ConfigRoot::root() / "sudo.fds";
  start(true, {"QX_FAKE_SUDO_FDS=" + descriptors.string()});
  ASSERT_TRUE(core.wait_for([](const qx_test::FakeCore::State& s) { return s.open() >= 1; }, std::chrono::seconds(20)))
      << bot->output();
  say(ann, "/unregister core.invalid 0");
  ASSERT_TRUE(bot->wait_until([&] { return std::filesystem::exists(descriptors); })) << bot->output();
  std::ifstream in(descriptors);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The standard streams stay.
  for (const char* standard : {"0 ", "1 ", "2 "})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(standard); }), 1)
        << testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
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
