/*
 * Exercises JsonRegistry on real files in a fresh temporary folder. It covers creating a missing
 * file and its private folders, and refusing malformed or over-deep content without repeating the
 * text that was read. It also checks typed reads, compact sorted rewrites on every set, and the
 * reports printed when a rewrite fails at a step injected through
 * test_hooks::fail_atomic_write_at. The Registry fixture writes the file before it constructs the
 * registry, so each test starts from known content. MalformedFile and FailedRewrite add a
 * parameter to that fixture, and the last test drives writers and readers from several threads at
 * once.
 */
#include "common/json_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "stdout_capture.hpp"
#include "temp_folder.hpp"

namespace quvix::commons {
// Readable test names for the failing step.
inline void PrintTo(atomic_write_step step, std::ostream* os) { *os << detail::step_text(step); }
}  // namespace quvix::commons

namespace {

using quvix::JsonRegistry;
using quvix::commons::atomic_write_step;
namespace hooks = quvix::commons::test_hooks;
using json = nlohmann::json;

class Registry : public testing::Test {
 protected:
  // The hook is process-wide state, so it is reset here even when a test stops midway; otherwise
  // an injected failure would carry into the next test.
  void TearDown() override { hooks::fail_atomic_write_at = atomic_write_step::none; }
  qx_test::TempFolder folder;
  // Declared after folder because members are initialised in declaration order, and this path
  // needs the folder to exist already.
  std::filesystem::path file = folder.path() / "configuration.json";

  // The content goes to disk before construction so the constructor reads it. Passing false is
  // enough because the file already exists.
  JsonRegistry open_with(const std::string& content) {
    qx_test::write_file(file, content);
    return JsonRegistry(file, false);
  }
};

TEST_F(Registry, MissingFileIsCreatedWithFoldersAsOwnerOnlyEmptyObject) {
  const auto nested = folder.path() / "a" / "b" / "configuration.json";
  // With a umask of 022 a plain create would leave read bits for group and others, so expecting
  // 0600 and 0700 shows the modes do not come from the umask. The umask is restored straight away
  // because it applies to the whole process.
  const mode_t previous = ::umask(022);
  JsonRegistry registry(nested, true);
  ::umask(previous);
  EXPECT_EQ(qx_test::read_file(nested), "{}");
  EXPECT_EQ(qx_test::mode_of(nested), 0600u);
  EXPECT_EQ(qx_test::mode_of(folder.path() / "a"), 0700u);
  EXPECT_EQ(qx_test::mode_of(folder.path() / "a" / "b"), 0700u);
  EXPECT_FALSE(registry.contains("enabled"));
  // The empty key is looked up like any other key and is absent from {}.
  EXPECT_FALSE(registry.contains(""));
}

TEST_F(Registry, MissingFileWithoutCreationIsUnreadableAndNothingIsCreated) {
  const auto nested = folder.path() / "zorvo" / "configuration.json";
  try {
    JsonRegistry registry(nested, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message names the path in quotes and ends with the system's error text for the missing
    // file.
    EXPECT_EQ(std::string(e.what()), "Can't read file \"" + nested.string() + "\": No such file or directory");
  }
  // Without creation not even the missing parent folder is made.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "zorvo"));
}

TEST_F(Registry, ExistingFileIsNeverRewrittenByTheConstructor) {
  const std::string content = "  {\n  \"b\": true,\n  \"a\": \"x\"\n}\n";
  // Both values of create must leave the bytes untouched, including the leading spaces and
  // trailing newline, and must also leave the 0644 mode as it is.
  for (const bool create : {false, true}) {
    qx_test::write_file(file, content);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    JsonRegistry registry(file, create);
    EXPECT_TRUE(registry.contains("a"));
    EXPECT_EQ(qx_test::read_file(file), content);
    EXPECT_EQ(qx_test::mode_of(file), 0644u);
  }
}

TEST_F(Registry, ParentThatIsAFileLeavesAsFilesystemError) {
  qx_test::write_file(folder.path() / "plain", "x");
  // A path component that is a regular file surfaces as the filesystem library's error, not as the
  // runtime_error used for unreadable or malformed files.
  EXPECT_THROW(JsonRegistry(folder.path() / "plain" / "c.json", true), std::filesystem::filesystem_error);
}

// nested(2, "{}") gives "[[{}]]": the given number of opening brackets, the inner text, then as
// many closing brackets.
std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// One malformed file. The name also becomes the generated test name, and error_prefix is what the
// message must start with.
struct MalformedCase {
  const char* name;
  std::string content;
  std::string error_prefix;
  std::string secret;  // what the file holds before the fault: never in the error
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class MalformedFile : public Registry, public testing::WithParamInterface<MalformedCase> {};

// The parser's kind of error and where it is, never the text it read: that
// is the token or the password up to the fault.
TEST_P(MalformedFile, IsARuntimeErrorWithoutTheTextRead) {
  qx_test::write_file(file, GetParam().content);
  try {
    JsonRegistry registry(file, true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string error = e.what();
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(error.rfind(GetParam().error_prefix, 0), 0u) << error;
    // The JSON library's parse messages quote the consumed text after "last read", so the absence
    // of that phrase shows the quote was cut off.
    EXPECT_EQ(error.find("last read"), std::string::npos) << error;
    // The bound holds even for the 20 MiB unterminated password, so nothing of its length leaks
    // into the message.
    EXPECT_LT(error.size(), 200u);
    if (!GetParam().secret.empty()) {
      // An empty secret is skipped because find("") would match at 0 and fail the check.
      EXPECT_EQ(error.find(GetParam().secret), std::string::npos) << error;
    }
  }
  // A failed load leaves the file as it was, even though create is true here.
  EXPECT_EQ(qx_test::read_file(file), GetParam().content);
}

const std::string PARSE_ERROR = "[json.exception.parse_error.101] parse error at line ";
// OneLevelTooDeep puts 32 arrays inside an object, 33 levels in all, which is rejected;
// NestingUpToTheLimitIsKeptAndWrittenBack keeps 31 arrays plus the object, 32 levels, which is
// accepted.
const std::string TOO_DEEP = "arrays and objects nested deeper than 32 levels";

// The name generator returns each case's name field, so failures show "Truncated" and not an
// index.
INSTANTIATE_TEST_SUITE_P(
    Files, MalformedFile,
    testing::Values(MalformedCase{"Empty", "", PARSE_ERROR, ""},
                    MalformedCase{"LineComment", "{} // note", PARSE_ERROR, "note"},
                    MalformedCase{"BlockComment", "/* note */ {}", PARSE_ERROR, "note"},
                    MalformedCase{"TextAfterValue", "{\"a\":1} x", PARSE_ERROR, ""},
                    MalformedCase{"Truncated", "{\"a\":", PARSE_ERROR, ""},
                    MalformedCase{"NumberTooLarge", "{\"a\":1e999}", "[json.exception.out_of_range.406]", "1e999"},
                    MalformedCase{"CutInsideTheToken", "{\"password\":\"x\",\"telegram_api_key\":\"123456:AAHsec",
                                  PARSE_ERROR + "1, column 50: syntax error while parsing value - invalid string: "
                                                "missing closing quote",
                                  "AAHsec"},
                    MalformedCase{"TabInThePassword", "{\"password\":\"hunter\t2\"}", PARSE_ERROR, "hunter"},
                    MalformedCase{"LineFeedInThePassword", "{\n\"password\": \"hunter\n2\"}",
                                  PARSE_ERROR + "3, column 0: ", "hunter"},
                    MalformedCase{"BadEscapeInThePassword", "{\"password\":\"hunter\\q\"}", PARSE_ERROR, "hunter"},
                    MalformedCase{"Latin1ByteInThePassword", "{\"password\":\"hunter\xe9\"}", PARSE_ERROR, "hunter"},
                    MalformedCase{"HugeUnterminatedPassword", "{\"password\":\"" + std::string(20 << 20, 'h'),
                                  PARSE_ERROR, "hhhh"},
                    // Writing such a value back would recurse once per level.
                    MalformedCase{"DeeplyNested", nested(200000), TOO_DEEP, ""},
                    MalformedCase{"DeeplyNestedMember",
                                  "{\"password\":\"hunter2\",\"x\":" + nested(100000, "{}") + "}", TOO_DEEP,
                                  "hunter2"},
                    MalformedCase{"OneLevelTooDeep", "{\"x\":" + nested(32) + "}", TOO_DEEP, ""}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// The object plus 31 arrays makes exactly 32 levels. The rewrite keeps the tree whole and puts
// "enabled" before "x" by key order.
TEST_F(Registry, NestingUpToTheLimitIsKeptAndWrittenBack) {
  const std::string content = "{\"x\":" + nested(31) + "}";
  JsonRegistry registry = open_with(content);
  registry.set_bool("enabled", false);
  EXPECT_EQ(qx_test::read_file(file), "{\"enabled\":false,\"x\":" + nested(31) + "}");
}

// A top-level null reports no keys, and setting a key turns it into an object holding only that
// key.
TEST_F(Registry, NullFileHasNoKeysAndBecomesAnObjectOnSet) {
  JsonRegistry registry = open_with("null");
  EXPECT_FALSE(registry.contains("enabled"));
  registry.set_bool("enabled", true);
  EXPECT_EQ(qx_test::read_file(file), R"({"enabled":true})");
  EXPECT_TRUE(registry.get_bool("enabled"));
}

// An array has no keys. Setting one throws type_error, and neither the file nor the in-memory
// value changes.
TEST_F(Registry, ArrayFileHasNoKeysAndRefusesSet) {
  JsonRegistry registry = open_with("[1, 2]");
  EXPECT_FALSE(registry.contains("enabled"));
  EXPECT_THROW(registry.set_bool("enabled", true), json::type_error);
  EXPECT_EQ(qx_test::read_file(file), "[1, 2]");
  EXPECT_FALSE(registry.contains("enabled"));
}

TEST_F(Registry, ReadsTypedMembersAndRefusesOtherTypes) {
  JsonRegistry registry = open_with(R"({"s":"text","b":false,"n":5,"z":null})");
  EXPECT_TRUE(registry.contains("z"));  // a null member is present
  EXPECT_FALSE(registry.contains("missing"));
  EXPECT_EQ(registry.get_string("s"), "text");
  EXPECT_FALSE(registry.get_bool("b"));
  EXPECT_THROW(registry.get_string("n"), json::type_error);
  EXPECT_THROW(registry.get_bool("s"), json::type_error);
  // A missing key throws out_of_range, while a key holding the wrong type throws type_error.
  EXPECT_THROW(registry.get_bool("missing"), json::out_of_range);
}

TEST_F(Registry, SetRewritesCompactSortedUtf8WithoutNewlineAndKeepsMode) {
  JsonRegistry registry = open_with(
      "{\n  \"telegram_api_key\": \"123:abc\",\n  \"password\": \"p\\u00e4ss\"\n}\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  registry.set_bool("enabled", false);
  EXPECT_EQ(qx_test::read_file(file),
            "{\"enabled\":false,\"password\":\"p\xc3\xa4ss\",\"telegram_api_key\":\"123:abc\"}");
  EXPECT_EQ(qx_test::mode_of(file), 0640u);
}

// The registry does not reread the file: each set writes its own in-memory copy over whatever is
// on disk, even when the value is unchanged.
TEST_F(Registry, SetOfSameValueStillRewritesWithTheRegistrysOwnCopy) {
  JsonRegistry registry = open_with(R"({"enabled":true})");
  qx_test::write_file(file, R"({"changed":"outside"})");  // not reloaded
  registry.set_bool("enabled", true);
  EXPECT_EQ(qx_test::read_file(file), R"({"enabled":true})");
}

class FailedRewrite : public Registry, public testing::WithParamInterface<atomic_write_step> {};

// Every step up to and including the rename is tried. In each case the old file must survive byte
// for byte, the new value must stay readable from memory, and an error report must be printed.
TEST_P(FailedRewrite, IsReportedKeepsTheChangeInMemoryAndTheOldFileWhole) {
  const std::string old_content = R"({"enabled":true,"password":"pw"})";
  JsonRegistry registry = open_with(old_content);
  hooks::fail_atomic_write_at = GetParam();
  qx_test::StdoutCapture out;
  registry.set_bool("enabled", false);
  const std::string report = out.text();

  EXPECT_FALSE(registry.get_bool("enabled"));
  EXPECT_EQ(qx_test::read_file(file), old_content);
  // No temporary file is left in the folder, whichever step failed.
  EXPECT_EQ(qx_test::other_entries(folder.path(), "configuration.json"), 0);
  // The report starts with a blank line and the red ERROR banner.
  EXPECT_EQ(report.rfind("\n " + qx_test::BANNER + " ERROR " + qx_test::RESET + " ", 0), 0u) << report;
  EXPECT_NE(report.find(file.string()), std::string::npos) << report;
  EXPECT_NE(report.find("Input/output error"), std::string::npos) << report;
  EXPECT_NE(report.find("Settings change kept in memory only"), std::string::npos) << report;

  // Once writing works again, the next change saves the whole in-memory state.
  hooks::fail_atomic_write_at = atomic_write_step::none;
  // The earlier change was kept only in memory, so this write carries both it and the new key.
  registry.set_bool("other", true);
  EXPECT_EQ(qx_test::read_file(file), R"({"enabled":false,"other":true,"password":"pw"})");
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedRewrite,
                         testing::Values(atomic_write_step::create_temp, atomic_write_step::write,
                                         atomic_write_step::sync, atomic_write_step::rename),
                         [](const testing::TestParamInfo<atomic_write_step>& info) {
                           // The step's numeric value names the test, because the enum has no
                           // stream operator of its own in this scope.
                           return std::to_string(static_cast<int>(info.param));
                         });

// After the rename the file holds the change; only its durability is in
// doubt, and the report says so.
TEST_F(Registry, FailedFolderSyncSaysTheChangeIsSaved) {
  // A failure at the folder sync comes after the rename, so the file already holds the new value
  // and only the wording of the report differs.
  JsonRegistry registry = open_with(R"({"enabled":true})");
  hooks::fail_atomic_write_at = atomic_write_step::sync_folder;
  qx_test::StdoutCapture out;
  registry.set_bool("enabled", false);
  const std::string report = out.text();
  EXPECT_EQ(qx_test::read_file(file), R"({"enabled":false})");
  EXPECT_NE(report.find("Settings change saved, but it may not survive a crash"), std::string::npos) << report;
  EXPECT_NE(report.find("was replaced,"), std::string::npos) << report;
  EXPECT_NE(report.find("Input/output error"), std::string::npos) << report;
  // The report must not claim the change was lost.
  EXPECT_EQ(report.find("kept in memory only"), std::string::npos) << report;
}

// Before the service restarts, a change held in memory only is written
// again; a registry whose file holds everything writes nothing.
TEST_F(Registry, SaveUnsavedWritesOnlyAChangeKeptInMemory) {
  // save_unsaved returns true when nothing is pending or the pending state was written, and false
  // when writing failed again.
  JsonRegistry registry = open_with(R"({"enabled":true})");
  // Deleting the file and then seeing it still absent proves save_unsaved wrote nothing. The file
  // is then recreated as {} so a later rewrite is visible.
  const auto nothing_written = [&] {
    std::filesystem::remove(file);
    EXPECT_TRUE(registry.save_unsaved());
    EXPECT_FALSE(std::filesystem::exists(file));
    qx_test::write_file(file, "{}");
  };
  nothing_written();

  qx_test::StdoutCapture out;
  hooks::fail_atomic_write_at = atomic_write_step::rename;
  registry.set_bool("enabled", false);
  // The retry fails at the rename again, so save_unsaved returns false and the file stays {}.
  EXPECT_FALSE(registry.save_unsaved());
  EXPECT_EQ(qx_test::read_file(file), "{}");
  // Both failures are reported.
  const std::string report = out.text();
  const std::string kept = "Settings change kept in memory only";
  // Looks for a second occurrence after the first: one report from set_bool and one from
  // save_unsaved.
  EXPECT_NE(report.find(kept, report.find(kept) + 1), std::string::npos) << report;
  hooks::fail_atomic_write_at = atomic_write_step::none;
  // With the hook cleared the pending state is written and nothing remains pending.
  EXPECT_TRUE(registry.save_unsaved());
  EXPECT_EQ(qx_test::read_file(file), R"({"enabled":false})");
  nothing_written();

  // Once renamed, the file holds the change even when the folder sync fails.
  hooks::fail_atomic_write_at = atomic_write_step::write;
  // The write step fails, so this change stays pending.
  registry.set_bool("enabled", true);
  hooks::fail_atomic_write_at = atomic_write_step::sync_folder;
  // This time only the folder sync fails, which is after the rename, so the change counts as saved
  // and save_unsaved returns true.
  EXPECT_TRUE(registry.save_unsaved());
  EXPECT_EQ(qx_test::read_file(file), R"({"enabled":true})");
  hooks::fail_atomic_write_at = atomic_write_step::none;
  nothing_written();
}

// Two writers each flip their own key 40 times, and four readers start with them at a latch
// counting all 6 threads. The last write, i = 40, stores true, so both keys end true.
TEST_F(Registry, ConcurrentReadersAndWritersSeeWholeValuesAndTheFileEndsConsistent) {
  JsonRegistry registry = open_with(R"({"enabled":false,"relay":false})");
  constexpr int writes = 40;
  // The jthreads join when the block closes, before the file is read.
  std::latch start(6);
  {
    std::vector<std::jthread> threads;
    for (const char* key : {"enabled", "relay"}) {
      threads.emplace_back([&, key] {
        start.arrive_and_wait();
        for (int i = 1; i <= writes; ++i) registry.set_bool(key, i % 2 == 0);
      });
    }
    for (int r = 0; r < 4; ++r) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 2000; ++i) {
          // A failing ASSERT returns only from the lambda; the failure is still recorded for the
          // test.
          ASSERT_TRUE(registry.contains("enabled"));
          (void)registry.get_bool("enabled");
          (void)registry.get_bool("relay");
        }
      });
    }
  }
  EXPECT_EQ(qx_test::read_file(file), R"({"enabled":true,"relay":true})");
  // Concurrent rewrites leave no temporary file behind.
  EXPECT_EQ(qx_test::other_entries(folder.path(), "configuration.json"), 0);
}

}  // namespace
