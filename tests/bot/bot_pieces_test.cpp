// The bot's pieces that need neither Telegram nor a core: markup clean-up,
// command argument parsing, answer texts, list file contents, the relay's
// reading of journal records and its message, and exec.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/backoff.hpp"
#include "bot/commands.hpp"
#include "bot/lists.hpp"
#include "bot/relay.hpp"
#include "bot/texts.hpp"

namespace {

// A clean_markup case: the text given and the text expected back. PrintTo shows only the input,
// quoted, so a failing case is named by what was fed in.
struct Rewrite {
  std::string in;
  std::string out;
  friend void PrintTo(const Rewrite& r, std::ostream* os) { *os << testing::PrintToString(r.in); }
};

class CleanMarkup : public testing::TestWithParam<Rewrite> {};

// The expected outputs imply that "{+", "+}", "{-", "-}", "<%" and "%>" are deleted, "[=" becomes
// " (", "=]" becomes ")", "|" becomes " = " and "&#x2264;"/"&#x2265;" become " <= "/" >= ". Each
// rewrite works on the result of the previous one. In "<%>", removing "<%" first uses up the
// percent sign, so "%>" no longer matches and ">" is left.
TEST_P(CleanMarkup, RewritesTokensInOrder) { EXPECT_EQ(clean_markup(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, CleanMarkup,
                         testing::Values(Rewrite{"{+x+} [=a|b=]", "x  (a = b)"},
                                         Rewrite{"[=]", " (]"},  // "[=" is taken first, "=]" finds nothing
                                         Rewrite{"<%%>", ""},
                                         Rewrite{"<%>", ">"},
                                         Rewrite{"a&#x2264;b&#x2265;c", "a <= b >= c"},
                                         Rewrite{"{-gone-} <%v%>", "gone v"},
                                         Rewrite{"||", " =  = "},
                                         Rewrite{"plain text\nsecond line", "plain text\nsecond line"},
                                         Rewrite{"", ""}));

// A /register text and what parse_core_arguments should give: host and port, or nullopt when the
// text is refused.
struct Arguments {
  std::string text;
  std::optional<std::pair<std::string, int>> parsed;
  friend void PrintTo(const Arguments& a, std::ostream* os) { *os << testing::PrintToString(a.text); }
};

class CoreArguments : public testing::TestWithParam<Arguments> {};

// Taken together, the cases show splitting at each single space and nowhere else. A command needs
// exactly three tokens, and the first may carry "@botname". The host is kept as written, even when
// empty or mixed case. The port is read from its leading digits, sign and leading whitespace
// included. A port outside int range, or with no digits, refuses the whole command.
TEST_P(CoreArguments, SplitsAtEveryBlank) { EXPECT_EQ(parse_core_arguments(GetParam().text), GetParam().parsed); }

using Core = std::pair<std::string, int>;
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreArguments,
    testing::Values(Arguments{"/register core.local 45045", Core{"core.local", 45045}},
                    Arguments{"/register@zorvo_bot Core.Local 1", Core{"Core.Local", 1}},
                    Arguments{"/register  45045", Core{"", 45045}},  // empty host token
                    Arguments{"/register host 12abc", Core{"host", 12}},
                    Arguments{"/register host +007", Core{"host", 7}},
                    Arguments{"/register host -5", Core{"host", -5}},
                    Arguments{"/register host 0", Core{"host", 0}},
                    Arguments{"/register host \t9", Core{"host", 9}},
                    Arguments{"/register host 45045 ", std::nullopt},   // trailing blank: four tokens
                    Arguments{"/register  host 45045", std::nullopt},   // two blanks: four tokens
                    Arguments{"/register\thost 45045", std::nullopt},   // a tab does not split
                    Arguments{"/register host", std::nullopt},
                    Arguments{"/register", std::nullopt},
                    Arguments{"/register host port", std::nullopt},
                    Arguments{"/register host 2147483648", std::nullopt},
                    Arguments{"/register host -2147483649", std::nullopt}));

// Both usage texts end with an example built from usage_example_host and port 45045.
TEST(UsageTexts, SevenLinesWithTheExample) {
  EXPECT_EQ(register_usage_text(),
            "Command usage:\n/register <host> <port>\n<host> - host name (string) of core to be registered\n"
            "<port> - port number (int)\n\nExample:\n/register " + usage_example_host + " 45045");
  EXPECT_EQ(unregister_usage_text(),
            "Command usage:\n/unregister <host> <port>\n<host> - host name (string) of core to be unregistered\n"
            "<port> - port number (int)\n\nExample:\n/unregister " + usage_example_host + " 45045");
}

// An empty list gives the fixed sentence. Otherwise a header comes first, then one host:port line
// per core, in the order given and not sorted.
TEST(CoreListAnswer, OneLinePerCoreInRegistrationOrder) {
  EXPECT_EQ(core_list_answer({}), "No cores registered at the moment");
  EXPECT_EQ(core_list_answer({{"b.local", 2}, {"a.local", 45045}}), "Registered cores:\nb.local:2\na.local:45045");
}

// Chats come out sorted and without duplicates: {42, -100} is written as "[-100,42]". An empty
// core list is written as "null" rather than "[]".
TEST(ListFiles, CompactJsonAsStored) {
  EXPECT_EQ(chat_list_text({42, -100}), "[-100,42]");
  EXPECT_EQ(chat_list_text({}), "[]");
  EXPECT_EQ(core_list_text({{"a", 45045}, {"b", 1}}), R"([{"host":"a","port":45045},{"host":"b","port":1}])");
  EXPECT_EQ(core_list_text({}), "null");
}

// Reading back folds repeated chats into the set and accepts the full int64 range. Both readers
// take "null" as empty, which is what core_list_text writes for no cores.
TEST(ListFiles, ReadBackWhatIsStored) {
  EXPECT_EQ(chats_from_json("[42,-100,42]"), (std::set<std::int64_t>{-100, 42}));
  EXPECT_EQ(chats_from_json("[-9223372036854775808,9223372036854775807]"),
            (std::set<std::int64_t>{INT64_MIN, INT64_MAX}));
  EXPECT_TRUE(chats_from_json("null").empty());
  EXPECT_TRUE(chats_from_json("[]").empty());
  // A repeated core is kept twice: it gets two connectors.
  EXPECT_EQ(cores_from_json(R"([{"host":"a","port":1},{"host":"a","port":1}])"),
            (std::vector<RegisteredCoreRecord>{{"a", 1}, {"a", 1}}));
  EXPECT_TRUE(cores_from_json("null").empty());
  // Members in any order, others passed over; a repeated one counts with its last value.
  EXPECT_EQ(cores_from_json(R"([{"port":"2","x":[{"host":1}],"host":"b","port":1}])"),
            (std::vector<RegisteredCoreRecord>{{"b", 1}}));
}

// A malformed list file and the exact runtime_error text expected. A name beginning with "Chat"
// sends the content to chats_from_json; any other name sends it to cores_from_json.
struct BadList {
  const char* name;
  std::string content;
  std::string error;
  friend void PrintTo(const BadList& c, std::ostream* os) { *os << c.name; }
};

// Builds `levels` nested empty arrays, for example deep(2) is "[[]]". Wrapped in one more pair of
// brackets, deep(31) puts a 31-deep array at element 0.
std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A bad element is named by its position and JSON type, never written out:
// it may be megabytes long or nested far deeper than writing it can recurse.
class MalformedList : public testing::TestWithParam<BadList> {};
TEST_P(MalformedList, IsRefusedNamingTheElement) {
  const auto& value = GetParam().content;
  const bool chats = std::string(GetParam().name).starts_with("Chat");
  try {
    if (chats) {
      chats_from_json(value);
    } else {
      cores_from_json(value);
    }
    // Getting here means the reader returned instead of throwing.
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().error);
  }
}
// Element positions count from zero. "host" is checked before "port" whatever order the members
// come in: in CoreHostBeforePort the bad port is never mentioned. When a member repeats, its last
// value is the one judged, as in CoreRepeatedPort. Only top-level members count, so a "host"
// nested inside "x" is missing. The last two inputs are cut off mid-JSON, yet the error still
// names the bad element that came first.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedList,
    testing::Values(
        BadList{"ChatListObject", "{}", "the chat list is an object, not an array"},
        BadList{"ChatListNumber", "42", "the chat list is a number, not an array"},
        BadList{"ChatText", R"([1,"42"])", "chat list element 1 is a string, not a chat identifier"},
        BadList{"ChatFraction", "[1.5]", "chat list element 0 is a floating-point number, not a chat identifier"},
        BadList{"ChatBoolean", "[true]", "chat list element 0 is a boolean, not a chat identifier"},
        BadList{"ChatBeyond64Bits", "[9223372036854775808]", "chat list element 0 is out of range for a chat identifier"},
        BadList{"ChatLongText", "[1,2,\"" + std::string(1 << 20, 'x') + "\"]",
                "chat list element 2 is a string, not a chat identifier"},
        BadList{"ChatDeep", "[" + deep(31) + "]", "chat list element 0 is an array, not a chat identifier"},
        BadList{"CoreListObject", "{}", "the core list is an object, not an array"},
        BadList{"CoreText", R"(["a:1"])", "core list element 0 is a string, not an object"},
        BadList{"CoreWithoutPort", R"([{"host":"a","port":1},{"host":"a"}])", "core list element 1 has no \"port\""},
        BadList{"CoreWithoutHost", R"([{"port":1}])", "core list element 0 has no \"host\""},
        BadList{"CoreHostNumber", R"([{"host":1,"port":1}])",
                "core list element 0 has a \"host\" that is a number, not a string"},
        BadList{"CorePortText", R"([{"host":"a","port":"1"}])",
                "core list element 0 has a \"port\" that is a string, not an integer"},
        BadList{"CorePortBeyond32Bits", R"([{"host":"a","port":2147483648}])",
                "core list element 0 has a \"port\" out of range"},
        BadList{"CorePortFraction", R"([{"host":"a","port":1.5}])",
                "core list element 0 has a \"port\" that is a floating-point number, not an integer"},
        BadList{"CoreDeep", "[" + deep(31) + "]", "core list element 0 is an array, not an object"},
        BadList{"CoreHostBeforePort", R"([{"port":"1","host":1}])",
                "core list element 0 has a \"host\" that is a number, not a string"},
        BadList{"CoreRepeatedPort", R"([{"host":"a","port":1,"port":[1]}])",
                "core list element 0 has a \"port\" that is an array, not an integer"},
        BadList{"CoreHostOfAMember", R"([{"x":{"host":"a","port":1},"port":1}])",
                "core list element 0 has no \"host\""},
        // Refused as soon as the element has been read, whatever follows.
        BadList{"ChatBeforeTheRest", "[1,\"2\",\"" + std::string(1 << 20, 'x'),
                "chat list element 1 is a string, not a chat identifier"},
        BadList{"CoreBeforeTheRest", R"([{"host":"a","port":1},{"host":"a"},{)",
                "core list element 1 has no \"port\""}),
    [](const testing::TestParamInfo<BadList>& info) { return std::string(info.param.name); });

// A journal record: the code at element 3, the text at element 8.
std::string record(const std::string& code, const std::string& text = "Disk full") {
  // Nine elements, so index 8 exists. The other fields are filler that code_13_record_text does
  // not check.
  return nlohmann::json::array({1, "2026-02-20", "x", code, "", "", "", "", text}).dump();
}

struct Code {
  std::string code;
  bool relayed;
  friend void PrintTo(const Code& c, std::ostream* os) { *os << testing::PrintToString(c.code); }
};

class RecordCode : public testing::TestWithParam<Code> {};

// The code string is read leniently: leading blanks, a plus sign, leading zeros and trailing
// letters still make 13. Hex, an inner space and "-13" are simply not relayed; they do not throw.
TEST_P(RecordCode, OnlyThirteenIsRelayed) {
  const auto text = code_13_record_text(record(GetParam().code));
  EXPECT_EQ(text.has_value(), GetParam().relayed);
  if (text) {
    EXPECT_EQ(*text, "Disk full");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordCode,
                         testing::Values(Code{"13", true}, Code{" 13", true}, Code{"+13", true}, Code{"013", true},
                                         Code{"13abc", true}, Code{"12", false}, Code{"14", false},
                                         Code{"0x0D", false}, Code{"1 3", false}, Code{"-13", false}));

// A record whose code is not 13 may stop right after the code, because its text is never looked
// for.
TEST(RecordCode, OtherCodesNeedNoText) {
  EXPECT_EQ(code_13_record_text(R"([0,1,2,"12"])"), std::nullopt);
}

TEST(RecordCode, SeveralLinesStayWhole) {
  EXPECT_EQ(code_13_record_text(record("13", "line one\nline two")), "line one\nline two");
}

class UnrelayableRecord : public testing::TestWithParam<std::string> {};
TEST_P(UnrelayableRecord, Throws) { EXPECT_THROW(code_13_record_text(GetParam()), std::runtime_error); }
// Each case throws: input that is not JSON, not an array, or too short to hold a code; a code that
// is a number instead of a string, not numeric, or out of range; a code-13 record with no text, or
// a text that is not a string; and trailing bytes after the JSON.
INSTANTIATE_TEST_SUITE_P(Cases, UnrelayableRecord,
                         testing::Values("not json", "{}", R"([0,1,2])", R"([0,1,2,13,4,5,6,7,"t"])",
                                         R"([0,1,2,"abc"])", R"([0,1,2,"99999999999"])", R"([0,1,2,"13"])",
                                         R"([0,1,2,"13",4,5,6,7,8])", "[0,1,2,\"13\"] trailing"));

TEST(RelayedMessage, HeaderLineThenText) {
  using namespace std::chrono;
  // 10:06:11.005 UTC, which shows the millisecond field is zero-padded to three digits.
  const sys_time<milliseconds> at = sys_days{2026y / February / 20} + 10h + 6min + 11s + 5ms;
  EXPECT_EQ(relayed_message(at, "core.local", 45045, 17, "Disk full"),
            "2026-02-20T10:06:11.005Z - core.local:45045 - 17\nDisk full");
  // Even an empty text keeps the newline after the header line.
  EXPECT_EQ(relayed_message(at, "h", -1, 0, ""), "2026-02-20T10:06:11.005Z - h:-1 - 0\n");
}

// exec gathers everything the shell command wrote to stdout, across several reads.
TEST(Exec, ReturnsWhatTheCommandWrote) {
  EXPECT_EQ(exec("printf 'one\\ntwo'"), "one\ntwo");
  // Longer than one read.
  EXPECT_EQ(exec("head -c 300 /dev/zero | tr '\\0' x"), std::string(300, 'x'));
  // The exit status is not looked at.
  EXPECT_EQ(exec("echo out; exit 3"), "out\n");
}

}  // namespace

// The pause doubles from 1 s to at most 30 s; a longer retry_after wins
// once without changing the doubling; a success starts again at 1 s.
TEST(Backoff, DoublesToItsCeilingAndHonoursRetryAfter) {
  using std::chrono::seconds;
  // A new Backoff is fresh until next() is first called.
  Backoff backoff;
  EXPECT_TRUE(backoff.fresh());
  std::vector<std::chrono::milliseconds> pauses;
  // Each pause is double the previous one, capped at 30 s: 16 s would double to 32 s, so 30 s is
  // returned instead.
  for (int i = 0; i < 7; ++i) pauses.push_back(backoff.next());
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                              seconds(16), seconds(30), seconds(30)}));
  EXPECT_FALSE(backoff.fresh());
  // After reset() the doubling starts again from 1 s.
  backoff.reset();
  // The 45 s retry_after is longer than the 1 s that was due, so 45 s is returned. The following
  // call then gives 2 s, because the doubling carried on from 1 s as if the 45 s had not happened.
  EXPECT_EQ(backoff.next(seconds(45)), seconds(45));
  EXPECT_EQ(backoff.next(seconds(1)), seconds(2));
}
