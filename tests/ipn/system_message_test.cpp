// The "#" system messages of IPN servers.
#include <gtest/gtest.h>

#include "ipn/messaging_raw_event.hpp"
#include "thrown.hpp"

namespace {

using quvix::messaging::mt;
using quvix::messaging::raw_event;

// One row of the parse table: the raw text handed to raw_event, the type it must yield as a
// number, and the three fields split from it. name labels the case in gtest output and in the
// generated test name.
struct ParseCase {
  const char* name;
  std::string text;
  std::int32_t type;
  std::string head1, head2, payload;
};

// Lets gtest print a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SystemMessageParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SystemMessageParse, SplitsTypeHeadersAndPayload) {
  const auto& c = GetParam();
  // Every row uses the same instance name and no host, so the origin checks below hold for all of
  // them.
  const raw_event event(c.text, "core-a");
  EXPECT_EQ(event.type, mt{c.type});
  EXPECT_EQ(event.head1, c.head1);
  EXPECT_EQ(event.head2, c.head2);
  EXPECT_EQ(event.payload, c.payload);
  EXPECT_EQ(event.origin_instance, "core-a");
  EXPECT_EQ(event.origin_host, "");
  EXPECT_EQ(event.origin_port, 0);
  EXPECT_EQ(event.origin_unit_id, 0);
}

// The rows require the type to be read as a leading decimal number: trailing letters are dropped,
// a leading blank is skipped, a minus sign is kept, and values past 16 bits still come through.
// Everything after the third \x1C is payload, separators included.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemMessageParse,
    testing::Values(
        ParseCase{"AllParts", "#41\x1CHost\x1CUser\x1CSession", 41, "Host", "User", "Session"},
        ParseCase{"PayloadKeepsSeparators", "#42\x1Ch1\x1Ch2\x1Cp\x1Cq\x1C", 42, "h1", "h2",
                  "p\x1Cq\x1C"},
        ParseCase{"AllEmpty", "#7\x1C\x1C\x1C", 7, "", "", ""},
        ParseCase{"TypeWithTrailingLetters", "#12abc\x1C" "a\x1C" "b\x1C" "c", 12, "a", "b", "c"},
        ParseCase{"NegativeType", "#-3\x1C\x1C\x1C", -3, "", "", ""},
        ParseCase{"BlankBeforeType", "# 9\x1C\x1C\x1Cz", 9, "", "", "z"},
        ParseCase{"EveryTypeValue", "#65535\x1C\x1C\x1C", 65535, "", "", ""},
        ParseCase{"BeyondSixteenBits", "#70000\x1C\x1C\x1C", 70000, "", "", ""},
        ParseCase{"OtherBytesInHeaders", "#1\x1C \x1F\r\x1C\x1F\x1C\n", 1, " \x1F\r", "\x1F", "\n"}),
    [](const auto& info) { return info.param.name; });

// A row for text the constructor must reject, paired with the exact Thrown value it must produce.
struct FailCase {
  const char* name;
  std::string text;
  qx_test::Thrown thrown;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SystemMessageFailure : public testing::TestWithParam<FailCase> {};

TEST_P(SystemMessageFailure, ThrowsTheExactError) {
  const auto& c = GetParam();
  // The lambda only constructs the event. Whatever it throws, or the lack of a throw, becomes a
  // comparable Thrown value.
  EXPECT_EQ(qx_test::thrown_by([&] { raw_event event(c.text, "core-a"); }), c.thrown);
}

// The expected message is the first line, a carriage return, then the rejected text. The trace
// holds the single constructor frame.
qx_test::Thrown error(const std::string& first_line, const std::string& text) {
  return qx_test::quvix_exception(first_line + "\r" + text, "quvix::messaging::raw_event::constructor");
}

// A bad prefix is reported before a bad format. The "#x\x1C" row shows that the type is parsed,
// and fails as invalid_argument, before a missing second separator is noticed. A type beyond 32
// bits fails as out_of_range.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemMessageFailure,
    testing::Values(
        FailCase{"Empty", "", error("Invalid message prefix", "")},
        FailCase{"IpnMessage", "@41\x1C\x1C\x1C", error("Invalid message prefix", "@41\x1C\x1C\x1C")},
        FailCase{"NoSeparator", "#41", error("Invalid message format", "#41")},
        FailCase{"NoSecondSeparator", "#41\x1C" "a", error("Invalid message format", "#41\x1C" "a")},
        FailCase{"NoThirdSeparator", "#41\x1C" "a\x1C" "b",
                 error("Invalid message format", "#41\x1C" "a\x1C" "b")},
        FailCase{"EmptyType", "#\x1C" "a\x1C" "b\x1C" "c", qx_test::invalid_argument()},
        FailCase{"TypeCheckedBeforeLaterSeparators", "#x\x1C", qx_test::invalid_argument()},
        FailCase{"TypeBeyond32Bits", "#3000000000\x1C\x1C\x1C", qx_test::out_of_range()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
