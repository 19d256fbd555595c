// Typed events: the five payload families and the protocol and journal events
// that bind them to topics.
#include "ipn/event.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ipn/journal_event.hpp"
#include "ipn/protocol_events.hpp"
#include "thrown.hpp"

namespace {

using namespace quvix::ipn;
using quvix::journal::IPN_BroadcastJournalEvent;

// Sets topic and payload directly, so events are read without going through the "@" text parser.
std::shared_ptr<RawEvent> raw_of(std::uint16_t topic, std::string payload) {
  auto raw = std::make_shared<RawEvent>();
  raw->topic = topic;
  raw->payload = std::move(payload);
  return raw;
}

// The string list family as such, with a topic of its own.
struct Strings final : StringVectorEvent {
  using StringVectorEvent::StringVectorEvent;
  // Topic 0 only gives the family a concrete topic so it can be built and read on its own.
  std::uint16_t get_topic() const override { return 0; }
};

// ---- Writing: the RawEvent and wire text of each event ---------------------

struct WriteCase {
  const char* name;
  // Built lazily inside the test body, so an exception fails that case alone.
  std::function<std::shared_ptr<RawEvent>()> build;
  std::uint16_t topic;
  std::string payload;
  // Full text as dump() writes it: "@", topic, 0x1C, payload.
  std::string wire;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class EventWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(EventWrite, GivesTopicPayloadAndWireText) {
  const auto& c = GetParam();
  // raw_event() gives the event's topic and written payload.
  const auto raw = c.build();
  EXPECT_EQ(raw->topic, c.topic);
  EXPECT_EQ(raw->payload, c.payload);
  EXPECT_EQ(raw->dump(), c.wire);
}

const std::string JOURNAL_JSON =
    R"(["2026-02-20T10:06:11Z",1,"core","13","x","y","z","w","Door opened"])";

// The string literals are split after each \x1C and \x1F because a hex escape would swallow the
// following hex digits, as in "\x1C44911". Subscribe joins numbers with 0x1F. UnitID writes its
// parsed value, so " -042 units" goes out as "-42". Handshake writes each empty extra as a single
// blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventWrite,
    testing::Values(
        WriteCase{"Ready", [] { return ev::IPN_Ready().raw_event(); }, 2, "", "@2\x1C"},
        WriteCase{"SubscribeOneTopic", [] { return ev::IPN_Subscribe(std::uint16_t{44911}).raw_event(); },
                  3, "44911", "@3\x1C" "44911"},
        WriteCase{"SubscribeTwoTopics",
                  [] { return ev::IPN_Subscribe(std::vector<int>{5, 44911}).raw_event(); }, 3,
                  "5\x1F" "44911", "@3\x1C" "5\x1F" "44911"},
        WriteCase{"SubscribeNoTopics", [] { return ev::IPN_Subscribe(std::vector<int>{}).raw_event(); },
                  3, "", "@3\x1C"},
        WriteCase{"SubscribeNegativeNumber",
                  [] { return ev::IPN_Subscribe(std::vector<int>{-1, 0}).raw_event(); }, 3,
                  "-1\x1F" "0", "@3\x1C-1\x1F" "0"},
        WriteCase{"UnitId", [] { return ev::IPN_UnitID(raw_of(5, "17")).raw_event(); }, 5, "17",
                  "@5\x1C" "17"},
        WriteCase{"UnitIdRewrittenInPlainDecimal",
                  [] { return ev::IPN_UnitID(raw_of(5, " -042 units")).raw_event(); }, 5, "-42",
                  "@5\x1C-42"},
        WriteCase{"Handshake",
                  [] {
                    return ev::IPN_Handshake(quvix::application{6}, "zorvo", "26.02.20.1006", "", "")
                        .raw_event();
                  },
                  1, "6\x1Fzorvo\x1F" "26.02.20.1006\x1F \x1F ",
                  "@1\x1C" "6\x1Fzorvo\x1F" "26.02.20.1006\x1F \x1F "},
        WriteCase{"DeviceName", [] { return ev::IPN_DeviceName(raw_of(0, "rack-7")).raw_event(); }, 6,
                  "rack-7", "@6\x1Crack-7"},
        WriteCase{"OSName", [] { return ev::IPN_OSName(raw_of(0, "Linux 6.1")).raw_event(); }, 7,
                  "Linux 6.1", "@7\x1CLinux 6.1"},
        WriteCase{"Comment", [] { return ev::IPN_Comment(raw_of(0, "")).raw_event(); }, 8, "",
                  "@8\x1C"},
        WriteCase{"Journal", [] { return IPN_BroadcastJournalEvent(raw_of(0, JOURNAL_JSON)).raw_event(); },
                  44911, JOURNAL_JSON, "@44911\x1C" + JOURNAL_JSON}),
    [](const auto& info) { return info.param.name; });

TEST(Event, RawEventUsesTheConcreteTopicThroughABaseReference) {
  // The RawEvent's topic 99 is not carried into the event.
  const ev::IPN_Comment comment(raw_of(99, "hi"));
  const Event& base = comment;
  const auto raw = base.raw_event();
  EXPECT_EQ(raw->topic, 8);  // never the RawEvent's own topic 99
  EXPECT_EQ(raw->payload, "hi");
}

TEST(Event, JournalTopicConstant) {
  // The topic is a compile-time constant, which lets it serve as a case label elsewhere.
  static_assert(IPN_BroadcastJournalEvent::topic == 44911);
  // get_topic returns the constant even though the RawEvent was given topic 1.
  EXPECT_EQ(IPN_BroadcastJournalEvent(raw_of(1, "")).get_topic(), IPN_BroadcastJournalEvent::topic);
}

// ---- Reading list payloads ------------------------------------------------

struct ListCase {
  const char* name;
  // Read once as a string list and once as a number list.
  std::string payload;
  // Items as the string list family reads them.
  std::vector<std::string> strings;
  std::vector<int> numbers;  // when numbers_thrown is none
  // What the number reading must throw, or qx_test::none() when it must succeed.
  qx_test::Thrown numbers_thrown;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListPayload : public testing::TestWithParam<ListCase> {};

TEST_P(ListPayload, SplitsIntoItems) {
  // The same payload is checked through both list families.
  const auto& c = GetParam();
  EXPECT_EQ(Strings(raw_of(0, c.payload)).items, c.strings);

  // Starts empty because parse appends, so the items afterwards are only this payload's numbers.
  ev::IPN_Subscribe numbers(std::vector<int>{});
  // thrown_by reports what the call threw, if anything, for comparison with the case.
  EXPECT_EQ(qx_test::thrown_by([&] { numbers.parse(raw_of(3, c.payload)); }), c.numbers_thrown);
  if (c.numbers_thrown == qx_test::none()) {
    EXPECT_EQ(numbers.items, c.numbers);
  }
}

using S = std::vector<std::string>;
using N = std::vector<int>;

// 0x1F splits items. A trailing separator adds no item, while a lone or leading one gives an empty
// item. A single blank item reads as empty, and two blanks stay. Numbers convert like std::stoi: "
// 7x" is 7, while "a", an empty item or "x\x1Cy" give invalid_argument, and 3000000000 does not
// fit an int. 0x1C is no separator inside a payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListPayload,
    testing::Values(
        ListCase{"Empty", "", S{}, N{}, qx_test::none()},
        ListCase{"OneWord", "a", S{"a"}, N{}, qx_test::invalid_argument()},
        ListCase{"TrailingSeparator", "a\x1F", S{"a"}, N{}, qx_test::invalid_argument()},
        ListCase{"OnlySeparator", "\x1F", S{""}, N{}, qx_test::invalid_argument()},
        ListCase{"LeadingSeparator", "\x1F" "7", S{"", "7"}, N{}, qx_test::invalid_argument()},
        ListCase{"TwoSeparatorsInARow", "1\x1F\x1F" "2", S{"1", "", "2"}, N{},
                 qx_test::invalid_argument()},
        ListCase{"BlankIsEmptyItem", "a\x1F ", S{"a", ""}, N{}, qx_test::invalid_argument()},
        ListCase{"TwoBlanksStay", "a\x1F  ", S{"a", "  "}, N{}, qx_test::invalid_argument()},
        ListCase{"Numbers", "5\x1F" "44911\x1F", S{"5", "44911"}, N{5, 44911}, qx_test::none()},
        ListCase{"NumbersLikeStoi", "5\x1F 7x\x1F-3", S{"5", " 7x", "-3"}, N{5, 7, -3},
                 qx_test::none()},
        ListCase{"NumberBeyond32Bits", "1\x1F" "3000000000", S{"1", "3000000000"}, N{},
                 qx_test::out_of_range()},
        ListCase{"SeparatorInsidePayloadOnly", "x\x1C" "y", S{"x\x1C" "y"}, N{},
                 qx_test::invalid_argument()}),
    [](const auto& info) { return info.param.name; });

TEST(StringVectorEvent, EmptyItemsSurviveWritingAndReading) {
  // An empty item is written as one blank, so {"", ""} becomes " \x1F ". An empty list becomes "",
  // and a real blank item is also written " ".
  const std::vector<std::pair<S, std::string>> cases = {
      {S{"a", ""}, "a\x1F "}, {S{" "}, " "}, {S{""}, " "}, {S{}, ""}, {S{"", ""}, " \x1F "}};
  for (const auto& [items, payload] : cases) {
    const Strings written(items);
    EXPECT_EQ(written.payload(), payload);
    S expected = items;
    for (auto& item : expected)
      if (item == " ") item.clear();  // one blank is how an empty item travels
    // A blank item therefore reads back as empty, so {" "} and {""} cannot be told apart after
    // travelling.
    EXPECT_EQ(Strings(written.raw_event()).items, expected) << payload;
  }
}

TEST(Event, ParseAgainAppendsListsAndReplacesValues) {
  const auto raw = raw_of(3, "1\x1F" "2");
  // Built with topic 9 as its first item; each parse then appends 1 and 2.
  ev::IPN_Subscribe list(std::uint16_t{9});
  list.parse(raw);
  list.parse(raw);
  EXPECT_EQ(list.items, (N{9, 1, 2, 1, 2}));

  ev::IPN_Comment text(raw_of(8, "old"));
  // Single-value events replace their value on each parse.
  text.parse(raw_of(8, "new"));
  text.parse(raw_of(8, "new"));
  EXPECT_EQ(text.value, "new");

  ev::IPN_UnitID number(raw_of(5, "4"));
  number.parse(raw_of(5, "5"));
  EXPECT_EQ(number.value, 5);
}

TEST(IntegerVectorEvent, FailedParseKeepsTheItemsItHad) {
  ev::IPN_Subscribe list(std::vector<int>{4});
  // The 1 before the bad "x" is not appended either, so the list stays as it was.
  EXPECT_THROW(list.parse(raw_of(3, "1\x1F" "x")), std::invalid_argument);
  EXPECT_EQ(list.items, N{4});
}

// ---- Reading integer and string payloads --------------------------------

struct IntegerCase {
  const char* name;
  std::string payload;
  std::int32_t value;
  qx_test::Thrown thrown;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class IntegerPayload : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerPayload, ConvertsLikeStoi) {
  const auto& c = GetParam();
  // Starts at -999 so a value that was never assigned would not pass for zero.
  std::int32_t value = -999;
  EXPECT_EQ(qx_test::thrown_by([&] { value = ev::IPN_UnitID(raw_of(5, c.payload)).value; }),
            c.thrown);
  if (c.thrown == qx_test::none()) {
    EXPECT_EQ(value, c.value);
  }
}

// Conversion works like std::stoi on a 32-bit value: leading blanks and a plus sign are accepted
// and trailing text is ignored. The smallest value is written -2147483647 - 1 because the literal
// 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerPayload,
    testing::Values(IntegerCase{"Plain", "17", 17, qx_test::none()},
                    IntegerCase{"BlanksAndWord", " 42 units", 42, qx_test::none()},
                    IntegerCase{"Negative", "-5", -5, qx_test::none()},
                    IntegerCase{"Plus", "+8", 8, qx_test::none()},
                    IntegerCase{"Largest", "2147483647", 2147483647, qx_test::none()},
                    IntegerCase{"Smallest", "-2147483648", -2147483647 - 1, qx_test::none()},
                    IntegerCase{"Empty", "", 0, qx_test::invalid_argument()},
                    IntegerCase{"Word", "units", 0, qx_test::invalid_argument()},
                    IntegerCase{"TooLarge", "2147483648", 0, qx_test::out_of_range()},
                    IntegerCase{"TooSmall", "-2147483649", 0, qx_test::out_of_range()}),
    [](const auto& info) { return info.param.name; });

TEST(StringEvent, KeepsThePayloadByteForByte) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, which a plain C string would cut off.
  const std::string payload = " \x1C\x1F\0\r\n "s;
  EXPECT_EQ(ev::IPN_DeviceName(raw_of(6, payload)).value, payload);
  EXPECT_EQ(ev::IPN_OSName(raw_of(7, payload)).value, payload);
  EXPECT_EQ(IPN_BroadcastJournalEvent(raw_of(44911, payload)).value, payload);
}

TEST(VoidEvent, IgnoresThePayload) {
  // The "anything" payload is dropped: Ready writes an empty payload.
  const ev::IPN_Ready ready(raw_of(2, "anything"));
  EXPECT_EQ(ready.payload(), "");
  EXPECT_EQ(ready.raw_event()->dump(), "@2\x1C");
}

// ---- The handshake --------------------------------------------------------

struct HandshakeCase {
  const char* name;
  std::string payload;
  // Expected exception, if any; the fields below are checked only when the constructor succeeded.
  qx_test::Thrown thrown;
  std::int32_t application;
  std::string instance, version, extra1, extra2;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeRead : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeRead, DecodesFiveItems) {
  const auto& c = GetParam();
  // Optional, so a throwing constructor leaves it empty and the field checks are skipped.
  std::optional<ev::IPN_Handshake> handshake;
  EXPECT_EQ(qx_test::thrown_by([&] { handshake.emplace(raw_of(1, c.payload)); }), c.thrown);
  if (!handshake) return;
  EXPECT_EQ(handshake->application, c.application);
  EXPECT_EQ(handshake->instance, c.instance);
  EXPECT_EQ(handshake->version, c.version);
  EXPECT_EQ(handshake->extra1, c.extra1);
  EXPECT_EQ(handshake->extra2, c.extra2);
}

// The expected quvix exception: the count of items found "of 5", a CR, then the whole payload,
// tagged with the handshake constructor as its location; for "6" this is "Incomplete handshake: 1
// of 5 items\r6".
qx_test::Thrown incomplete(std::size_t items, const std::string& payload) {
  return qx_test::quvix_exception(
      "Incomplete handshake: " + std::to_string(items) + " of 5 items\r" + payload,
      "quvix::ipn::ev::IPN_Handshake::constructor");
}

// Blank items read as empty, items past the fifth are ignored, and a trailing separator adds no
// item, so "6,i,v,e," has 4. The application converts like std::stoi, so a blank gives
// invalid_argument and 9999999999 gives out_of_range.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeRead,
    testing::Values(
        HandshakeCase{"Core", "1\x1F" "core-a\x1F" "25.11.03.0815\x1F \x1F ", qx_test::none(), 1,
                      "core-a", "25.11.03.0815", "", ""},
        HandshakeCase{"ExtrasKept", "-7\x1Fi\x1Fv\x1F" "e1\x1F" "e2", qx_test::none(), -7, "i", "v",
                      "e1", "e2"},
        HandshakeCase{"EmptyItemsBetween", "6\x1F\x1F\x1F\x1F ", qx_test::none(), 6, "", "", "", ""},
        HandshakeCase{"MoreThanFiveItems", "2\x1Fi\x1Fv\x1F" "a\x1F" "b\x1F" "c", qx_test::none(), 2,
                      "i", "v", "a", "b"},
        HandshakeCase{"NoItems", "", incomplete(0, ""), 0, "", "", "", ""},
        HandshakeCase{"OneItem", "6", incomplete(1, "6"), 0, "", "", "", ""},
        HandshakeCase{"FourItems", "6\x1Fi\x1Fv\x1F" "e", incomplete(4, "6\x1Fi\x1Fv\x1F" "e"), 0, "",
                      "", "", ""},
        HandshakeCase{"TrailingSeparatorIsNoItem", "6\x1Fi\x1Fv\x1F" "e\x1F",
                      incomplete(4, "6\x1Fi\x1Fv\x1F" "e\x1F"), 0, "", "", "", ""},
        HandshakeCase{"ApplicationNotANumber", "zorvo\x1Fi\x1Fv\x1F \x1F ", qx_test::invalid_argument(),
                      0, "", "", "", ""},
        HandshakeCase{"ApplicationEmpty", " \x1Fi\x1Fv\x1F \x1F ", qx_test::invalid_argument(), 0, "",
                      "", "", ""},
        HandshakeCase{"ApplicationBeyond32Bits", "9999999999\x1Fi\x1Fv\x1F \x1F ",
                      qx_test::out_of_range(), 0, "", "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Handshake, BuiltFromValuesCarriesOnlyItems) {
  const ev::IPN_Handshake sent(quvix::application{6}, "zorvo", "26.02.20.1006", "", "x");
  // Built from values, the event fills only items; the decoded fields keep their defaults until a
  // RawEvent is read.
  EXPECT_EQ(sent.items, (S{"6", "zorvo", "26.02.20.1006", "", "x"}));
  EXPECT_EQ(sent.application, 0);
  EXPECT_EQ(sent.instance, "");
  EXPECT_EQ(sent.version, "");
  EXPECT_EQ(sent.extra1, "");
  EXPECT_EQ(sent.extra2, "");
  // What the peer reads back is what was sent.
  const ev::IPN_Handshake read(std::make_shared<RawEvent>(sent.raw_event()->dump()));
  EXPECT_EQ(read.application, 6);
  EXPECT_EQ(read.instance, "zorvo");
  EXPECT_EQ(read.version, "26.02.20.1006");
  EXPECT_EQ(read.extra1, "");
  EXPECT_EQ(read.extra2, "x");
}

TEST(Handshake, ParseThroughTheBaseOnlyAppendsItems) {
  ev::IPN_Handshake handshake(raw_of(1, "1\x1Fi\x1Fv\x1F \x1F "));
  Event& base = handshake;
  // Parsing through the base appends "2" and "j" to the items but leaves the decoded fields from
  // the constructor unchanged.
  base.parse(raw_of(1, "2\x1Fj"));
  EXPECT_EQ(handshake.items, (S{"1", "i", "v", "", "", "2", "j"}));
  EXPECT_EQ(handshake.application, 1);
  EXPECT_EQ(handshake.instance, "i");
}

}  // namespace
