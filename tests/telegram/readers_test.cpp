// One reader of each Bot API object: a message read out of a getUpdates
// entry and out of a send's answer comes to the same verdict, and the JSON
// text walks under the readers agree with nlohmann::json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_file.hpp"
#include "fake_bot_api.hpp"
#include "fast_options.hpp"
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

class SameVerdict : public testing::TestWithParam<MessageCase> {
protected:
    FakeBotApi fake;
    TgBot::Bot bot{fake.token(), fake.base_url(), qx_test::fast_options()};
};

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
