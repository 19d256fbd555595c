// One reader of each Bot API object: a message read out of a getUpdates
// entry and out of a send's answer comes to the same verdict, and the JSON
// text walks under the readers agree with nlohmann::json. A getUpdates
// answer is refused, before its entries are read, when it holds more of
// them than were asked for or is longer than any the Bot API sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "heap_peak.hpp"
#include "telegram/json_text.hpp"
#include "telegram/tgbot.hpp"

namespace {
using qx_test::FakeBotApi;
using qx_test::FakeFault;

struct MessageCase {
    const char* name;
    std::string message;  // the JSON text of a Message
    // A good one read as "<message_id> <date> <chat id> <chat type> <from
    // id or -> <text>"; a bad one as the update's unreadable text.
    std::string verdict;
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

std::string read_as(const TgBot::Message& m) {
    return std::to_string(m.messageId) + " " + std::to_string(m.date) + " " + std::to_string(m.chat->id) + " " +
           m.chat->type + " " + (m.from ? std::to_string(m.from->id) : "-") + " " + m.text;
}

struct AgainstTheFake {
    FakeBotApi fake;
    TgBot::Bot bot{fake.token(), fake.base_url(), qx_test::fast_options()};
};

template <typename Case>
class AgainstTheFakeWith : public testing::TestWithParam<Case>, protected AgainstTheFake {};

using SameVerdict = AgainstTheFakeWith<MessageCase>;

TEST_P(SameVerdict, AsAnUpdateAndAsASendsAnswer) {
    const auto& c = GetParam();
    fake.inject("getUpdates",
                FakeFault::raw(200, R"({"ok":true,"result":[{"update_id":5,"message":)" + c.message + "}]}"));
    fake.inject("sendMessage", FakeFault::raw(200, R"({"ok":true,"result":)" + c.message + "}"));

    const auto updates = bot.getApi().getUpdates(0, 100, 0);
    ASSERT_EQ(updates.size(), 1u);
    const auto& update = *updates[0];
    EXPECT_EQ(update.updateId, 5);
    EXPECT_TRUE(update.idRead);
    const bool readable = update.unreadable.empty();
    EXPECT_EQ(readable ? read_as(*update.message) : update.unreadable, c.verdict);

    try {
        const auto sent = bot.getApi().sendMessage(5, "t");
        EXPECT_TRUE(readable) << "the send's answer was read: " << read_as(*sent);
        EXPECT_EQ(read_as(*sent), c.verdict);
    } catch (const TgBot::TgException& e) {
        EXPECT_FALSE(readable) << "the send's answer was refused";
        EXPECT_STREQ(e.what(), "Bad response from the Bot API");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, SameVerdict,
    testing::Values(
        MessageCase{"Full",
                    R"({"message_id":1,"date":2,"chat":{"id":-5,"type":"group","title":"T"},
                        "from":{"id":6,"is_bot":true,"first_name":"A","last_name":"B","username":"u"},"text":"t"})",
                    "1 2 -5 group 6 t"},
        MessageCase{"NullsForWhatIsOptional",
                    R"({"message_id":1,"date":null,"chat":{"id":5,"type":null,"username":null},"text":null})",
                    "1 0 5  - "},
        MessageCase{"LastOfADuplicateKeyCounts", R"({"message_id":1,"chat":{"id":"x"},"chat":{"id":5}})",
                    "1 0 5  - "},
        MessageCase{"LastOfADuplicateKeyIsWrong", R"({"message_id":1,"chat":{"id":5},"chat":{"id":"x"}})",
                    "message.chat.id is a string, not an integer"},
        MessageCase{"EscapedKeysAndUnknownFields",
                    R"({"message_\u0069d":1,"ch\u0061t":{"id":-0,"x":[{"id":"no"}]},"id":"no","te\/xt":"s"})",
                    "1 0 0  - "},
        MessageCase{"SmallestMessageId", R"({"message_id":-2147483648,"chat":{"id":-9223372036854775808}})",
                    "-2147483648 0 -9223372036854775808  - "},
        MessageCase{"MessageIdMissing", R"({"chat":{"id":5}})", "message.message_id is missing"},
        MessageCase{"MessageIdFraction", R"({"message_id":1.0,"chat":{"id":5}})",
                    "message.message_id is not an integer of at most 64 bits"},
        MessageCase{"MessageIdBelow32Bits", R"({"message_id":-2147483649,"chat":{"id":5}})",
                    "message.message_id is out of range"},
        MessageCase{"ChatIdBelow64Bits", R"({"message_id":1,"chat":{"id":-9223372036854775809}})",
                    "message.chat.id is not an integer of at most 64 bits"},
        MessageCase{"ChatIdBoolean", R"({"message_id":1,"chat":{"id":true}})",
                    "message.chat.id is a boolean, not an integer"},
        MessageCase{"ChatNull", R"({"message_id":1,"chat":null})", "message.chat is null, not an object"},
        MessageCase{"ChatTitleNumber", R"({"message_id":1,"chat":{"id":5,"title":7}})",
                    "message.chat.title is a number, not a string"},
        MessageCase{"FromArray", R"({"message_id":1,"chat":{"id":5},"from":[]})",
                    "message.from is an array, not an object"},
        MessageCase{"IsBotText", R"({"message_id":1,"chat":{"id":5},"from":{"id":6,"is_bot":"true"}})",
                    "message.from.is_bot is a string, not a boolean"},
        MessageCase{"LastNameObject", R"({"message_id":1,"chat":{"id":5},"from":{"id":6,"last_name":{}}})",
                    "message.from.last_name is an object, not a string"},
        MessageCase{"DateText", R"({"message_id":1,"date":"2","chat":{"id":5}})",
                    "message.date is a string, not an integer"},
        MessageCase{"TextFloat", R"({"message_id":1,"chat":{"id":5},"text":1.5})",
                    "message.text is a floating-point number, not a string"},
        MessageCase{"MessageText", R"("hello")", "message is a string, not an object"},
        MessageCase{"MessageNull", "null", "message is null, not an object"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// An answer of `entries` updates, each a text message.
std::string updates_answer(int entries) {
    std::string answer = R"({"ok":true,"result":[)";
    for (int i = 0; i < entries; ++i) {
        if (i > 0) answer += ',';
        answer += R"({"update_id":)" + std::to_string(100 + i) + R"(,"message":{"message_id":1,"chat":{"id":5}}})";
    }
    return answer + "]}";
}

struct EntriesCase {
    std::int32_t limit;
    int entries;
    bool refused;
    friend void PrintTo(const EntriesCase& c, std::ostream* os) { *os << c.limit << " " << c.entries; }
};

using GetUpdatesEntries = AgainstTheFakeWith<EntriesCase>;

TEST_P(GetUpdatesEntries, MoreThanAskedForIsABadAnswer) {
    const auto& c = GetParam();
    fake.inject("getUpdates", FakeFault::raw(200, updates_answer(c.entries)));
    try {
        const auto updates = bot.getApi().getUpdates(0, c.limit, 0);
        EXPECT_FALSE(c.refused) << updates.size() << " updates read";
        ASSERT_EQ(updates.size(), static_cast<std::size_t>(c.entries));
        for (int i = 0; i < c.entries; ++i) {
            EXPECT_EQ(updates[i]->updateId, 100 + i);
            EXPECT_TRUE(updates[i]->message);
        }
    } catch (const TgBot::TgException& e) {
        EXPECT_TRUE(c.refused) << e.what();
        EXPECT_STREQ(e.what(), "Bad response from the Bot API");
        // Asked for again later, never the end of the service.
        EXPECT_TRUE(e.passing());
    }
}

// A limit the Bot API does not accept (below 1, above 100) counts as 100.
INSTANTIATE_TEST_SUITE_P(Readers, GetUpdatesEntries,
                         testing::Values(EntriesCase{100, 100, false}, EntriesCase{100, 101, true},
                                         EntriesCase{1, 1, false}, EntriesCase{1, 2, true},
                                         EntriesCase{3, 0, false}, EntriesCase{3, 4, true},
                                         EntriesCase{0, 100, false}, EntriesCase{0, 101, true},
                                         EntriesCase{500, 100, false}, EntriesCase{500, 101, true}),
                         [](const testing::TestParamInfo<EntriesCase>& info) {
                             return "Limit" + std::to_string(info.param.limit) + "With" +
                                    std::to_string(info.param.entries);
                         });

// The Bot API sends no more than 16 MiB for 100 updates.
constexpr std::size_t LONGEST_ANSWER = 16 * 1024 * 1024;

// The longest answer that is still read, made of millions of entries: it
// costs a few times its own size (the fake's copy, the received body and
// the result's text), not a reading of each entry.
class GetUpdatesAnswer : public testing::Test, protected AgainstTheFake {};

TEST_F(GetUpdatesAnswer, OfMillionsOfEntriesCostsAFewTimesItsSize) {
    std::string answer = R"({"ok":true,"result":[0)";
    while (answer.size() + 4 <= LONGEST_ANSWER) answer += ",0";
    answer += "]}";
    fake.inject("getUpdates", FakeFault::raw(200, std::move(answer)));
    const qx_test::HeapPeak peak;
    try {
        const auto updates = bot.getApi().getUpdates(0, 100, 0);
        ADD_FAILURE() << updates.size() << " updates read";
    } catch (const TgBot::TgException& e) {
        EXPECT_STREQ(e.what(), "Bad response from the Bot API");
    }
    EXPECT_LT(peak.bytes(), static_cast<long long>(8 * LONGEST_ANSWER));
}

// One good update with a long field of its own: beyond the longest answer
// it is refused as it arrives, within it read.
TEST_F(GetUpdatesAnswer, LongerThanTheBotApiSendsIsRefused) {
    const auto answer_of = [](std::size_t size) {
        const std::string head = R"({"ok":true,"result":[{"update_id":7,"x":")", tail = "\"}]}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    fake.inject("getUpdates", FakeFault::raw(200, answer_of(LONGEST_ANSWER)));
    const auto updates = bot.getApi().getUpdates(0, 100, 0);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->updateId, 7);
    fake.inject("getUpdates", FakeFault::raw(200, answer_of(LONGEST_ANSWER + 1)), 4);
    EXPECT_THROW(bot.getApi().getUpdates(0, 100, 0), TgBot::TgException);
}

// The elements of an array as the text walk gives them, each parsed, are
// the array nlohmann::json reads; and a value's type phrase is the one
// nlohmann::json's reading of it gives.
TEST(JsonText, ArrayElementsAndTypePhrasesAgreeWithNlohmann) {
    for (const std::string array :
         {"[]", "[ ]", "[\n\t]", "[1]", R"([ 1 , "a,]\"[" ,{"x":[1,{"y":"]"}]}, [[]], null, true, -0.5e3 , {} ])",
          R"(["\\", "\\\"", "\u005d"])", "[[[[1],[2]]],[]]"}) {
        ASSERT_TRUE(TgBot::wellFormed(array)) << array;
        nlohmann::json walked = nlohmann::json::array();
        TgBot::forEachElement(TgBot::trimmed(array), [&](std::string_view element) {
            walked.push_back(nlohmann::json::parse(element));
        });
        EXPECT_EQ(walked, nlohmann::json::parse(array)) << array;
    }
    for (const std::string value :
         {"0", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
          "1.0", "1e2", "-0E-0", "true", "false", "null", R"("s")", "{}", "[]"}) {
        EXPECT_STREQ(TgBot::jsonTypePhrase(value), quvix::commons::json_type_phrase(nlohmann::json::parse(value)))
            << value;
    }
}

}  // namespace
