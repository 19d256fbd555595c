// The "@" wire form: parsing received texts, writing RawEvents.
#include "ipn/raw_event.hpp"

#include <gtest/gtest.h>

#include "thrown.hpp"

namespace {

using quvix::ipn::RawEvent;
using namespace std::string_literals;

struct ParseCase {
  // Used for the printed test name.
  const char* name;
  std::string text;
  std::uint16_t topic;
  std::string payload;
  // Differs from text where the topic text is not in plain decimal.
  std::string dumped;  // the written form of the parsed RawEvent
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class RawEventParse : public testing::TestWithParam<ParseCase> {};

TEST_P(RawEventParse, ReadsTopicAndPayloadAndWritesThemBack) {
  const auto& c = GetParam();
  // Parse, check, write, then parse the written text again: a round trip must keep topic and
  // payload.
  const RawEvent raw(c.text);
  EXPECT_EQ(raw.topic, c.topic);
  EXPECT_EQ(raw.payload, c.payload);
  EXPECT_EQ(raw.dump(), c.dumped);
  const RawEvent again(raw.dump());
  EXPECT_EQ(again.topic, c.topic);
  EXPECT_EQ(again.payload, c.payload);
}

// The topic converts like std::stoi and is then stored in 16 bits, so -1 becomes 65535 and 65537
// becomes 1. Leading zeros, a plus sign or a blank are dropped on writing. Only the first 0x1C
// ends the topic, and the payload keeps any bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawEventParse,
    testing::Values(
        ParseCase{"TopicZeroEmptyPayload", "@0\x1C", 0, "", "@0\x1C"},
        ParseCase{"Ready", "@2\x1C", 2, "", "@2\x1C"},
        ParseCase{"UnitId", "@5\x1C" "17", 5, "17", "@5\x1C" "17"},
        ParseCase{"OnlyFirstSeparatorEndsTopic", "@8\x1C" "a\x1C" "b", 8, "a\x1C" "b",
                  "@8\x1C" "a\x1C" "b"},
        ParseCase{"LeadingBlankAndTrailingJunk", "@ 7x\x1Cp", 7, "p", "@7\x1Cp"},
        ParseCase{"PlusSign", "@+5\x1Cz", 5, "z", "@5\x1Cz"},
        ParseCase{"LeadingZeros", "@007\x1Cx", 7, "x", "@7\x1Cx"},
        ParseCase{"MinusOneWraps", "@-1\x1C", 65535, "", "@65535\x1C"},
        ParseCase{"AboveSixteenBitsWraps", "@65537\x1Cq", 1, "q", "@1\x1Cq"},
        ParseCase{"LargestTopic", "@65535\x1C", 65535, "", "@65535\x1C"},
        ParseCase{"JournalRecord", "@44911\x1C[\"a\",1]", 44911, "[\"a\",1]",
                  "@44911\x1C[\"a\",1]"},
        ParseCase{"BinaryPayload", "@9\x1C\0\xFF\x1F\r\n"s, 9, "\0\xFF\x1F\r\n"s,
                  "@9\x1C\0\xFF\x1F\r\n"s},
        ParseCase{"Handshake", "@1\x1C" "6\x1Fzorvo\x1F" "26.02.20.1006\x1F \x1F ", 1,
                  "6\x1Fzorvo\x1F" "26.02.20.1006\x1F \x1F ",
                  "@1\x1C" "6\x1Fzorvo\x1F" "26.02.20.1006\x1F \x1F "}),
    [](const auto& info) { return info.param.name; });

// One text that RawEvent must reject, and the exception it must throw.
struct FailCase {
  const char* name;
  std::string text;
  qx_test::Thrown thrown;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RawEventParseFailure : public testing::TestWithParam<FailCase> {};

TEST_P(RawEventParseFailure, ThrowsTheExactError) {
  const auto& c = GetParam();
  EXPECT_EQ(qx_test::thrown_by([&] { RawEvent raw(c.text); }), c.thrown);
}

// Location every wrapped parse error carries.
const std::string WHERE = "quvix::ipn::RawEvent::constructor";

// Expected message: "Corrupted message", the text, the inner reason and the text again, joined by
// CR; for "@5" the reason is "Empty message topic".
qx_test::Thrown corrupted(const std::string& text, const std::string& inner) {
  return qx_test::quvix_exception("Corrupted message\r" + text + "\r" + inner + "\r" + text, WHERE);
}

// A first byte other than "@", "#" included, fails the prefix check, and a text without 0x1C has
// no topic. A topic text that is empty, blank or not a number ("@\x1C" included) throws
// std::invalid_argument unwrapped, and one beyond 32 bits throws out_of_range.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawEventParseFailure,
    testing::Values(
        FailCase{"EmptyText", "", corrupted("", "Invalid message prefix")},
        FailCase{"OtherFirstByte", "x5\x1Cp", corrupted("x5\x1Cp", "Invalid message prefix")},
        FailCase{"SystemMessage", "#41\x1C\x1C\x1C", corrupted("#41\x1C\x1C\x1C", "Invalid message prefix")},
        FailCase{"NoSeparator", "@5", corrupted("@5", "Empty message topic")},
        FailCase{"OnlyPrefix", "@", corrupted("@", "Empty message topic")},
        FailCase{"EmptyTopicText", "@\x1C", qx_test::invalid_argument()},
        FailCase{"BlankTopicText", "@ \x1Cp", qx_test::invalid_argument()},
        FailCase{"LetterTopic", "@x\x1Cp", qx_test::invalid_argument()},
        FailCase{"SignOnly", "@-\x1C", qx_test::invalid_argument()},
        FailCase{"TopicBeyond32Bits", "@3000000000\x1C", qx_test::out_of_range()},
        FailCase{"NegativeBeyond32Bits", "@-3000000000\x1C", qx_test::out_of_range()}),
    [](const auto& info) { return info.param.name; });

TEST(RawEvent, DefaultIsTopicZeroWithEmptyPayload) {
  const RawEvent raw;
  EXPECT_EQ(raw.topic, 0);
  EXPECT_EQ(raw.payload, "");
  EXPECT_EQ(raw.dump(), "@0\x1C");
}

TEST(RawEvent, LogicErrorsAreNotWrappedAsRuntimeErrors) {
  // The client tells a corrupted frame from a bad number by the type alone.
  EXPECT_THROW(RawEvent("@x\x1C"), std::logic_error);
  // A prefix error is caught as runtime_error and its what() is the exact CR-joined text.
  try {
    RawEvent raw("x");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Corrupted message\rx\rInvalid message prefix\rx");
  }
}

}  // namespace
