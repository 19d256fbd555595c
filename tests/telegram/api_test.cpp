// The Bot API methods against the fake: what goes out, what comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "telegram/tgbot.hpp"

namespace {
using qx_test::FakeBotApi;
using qx_test::FakeFault;
using testing::HasSubstr;

// Checks that getMe reads the fake's bot identity, and that deleteWebhook passes its flag through:
// false leaves a queued update in place, while true discards it.
TEST(Api, GetMeAndDeleteWebhook) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());

    const auto me = bot.getApi().getMe();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->username, fake.bot_username());
    EXPECT_EQ(me->id, 123456);
    EXPECT_TRUE(me->isBot);

    // One update is queued before either call, so the queue size afterwards shows which of the two
    // calls dropped it.
    fake.push_text_message(1, "kept");
    EXPECT_TRUE(bot.getApi().deleteWebhook(false));
    EXPECT_EQ(fake.queued_update_ids().size(), 1u);
    EXPECT_TRUE(bot.getApi().deleteWebhook(true));
    EXPECT_TRUE(fake.queued_update_ids().empty());

    // Filtering the recorded calls by method keeps them in request order, so index 0 is the call
    // made with false.
    const auto calls = fake.calls("deleteWebhook");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].params, (nlohmann::json{{"drop_pending_updates", false}}));
    EXPECT_EQ(calls[1].params, (nlohmann::json{{"drop_pending_updates", true}}));
}

// One row of the send table: text is what the test passes in, arrives is what the fake must record
// and echo back; the two differ only in the broken_utf8 row.
struct SendCase {
    const char* name;
    std::int64_t chat_id;
    std::string text;
    std::string arrives;  // what the server receives and echoes back
};

// gtest prints a parameter through this overload, so failures name the case instead of dumping
// texts of up to 4096 bytes.
void PrintTo(const SendCase& c, std::ostream* out) { *out << c.name; }

class SendMessageText : public testing::TestWithParam<SendCase> {};

// Texts and chat identifiers travel unchanged both ways: into the request,
// and back out of the Message the API returns.
TEST_P(SendMessageText, ArrivesAndReturnsUnchanged) {
    const auto& c = GetParam();
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());

    // No retry option is given here, so the single recorded call shows that the request succeeded
    // on its first try.
    const auto message = bot.getApi().sendMessage(c.chat_id, c.text);

    const auto calls = fake.calls("sendMessage");
    ASSERT_EQ(calls.size(), 1u);
    // The params compare as a whole JSON object, so any extra field the client added to the
    // request would fail this check.
    EXPECT_EQ(calls[0].params, (nlohmann::json{{"chat_id", c.chat_id}, {"text", c.arrives}}));
    // ASSERT stops the test before a missing message or chat is dereferenced below.
    ASSERT_TRUE(message && message->chat);
    EXPECT_EQ(message->chat->id, c.chat_id);
    EXPECT_EQ(message->text, c.arrives);
}

// Each generated test is named after its case's name field; the int64 extremes check that chat ids
// keep full 64-bit precision through JSON in both directions.
INSTANTIATE_TEST_SUITE_P(
    Api, SendMessageText,
    testing::Values(
        SendCase{"plain", 42, "hello", "hello"},
        SendCase{"utf8", -1001234567890, "Привет, 世界 \xF0\x9F\x98\x80 ≤ ≥", "Привет, 世界 \xF0\x9F\x98\x80 ≤ ≥"},
        SendCase{"quotes_backslashes", 7, R"(say "hi" \n \\ \" ')", R"(say "hi" \n \\ \" ')"},
        SendCase{"line_feeds_and_controls", 7, "a\nb\r\nc\td\x01\x1F", "a\nb\r\nc\td\x01\x1F"},
        SendCase{"markup_left_alone", 7, "<b>*bold*</b> _x_ [a](b)", "<b>*bold*</b> _x_ [a](b)"},
        SendCase{"long", 7, std::string(4096, 'x'), std::string(4096, 'x')},
        // 8 KB of UTF-8: more than one TLS record of a request.
        SendCase{"long_cyrillic", 7, [] { std::string t; for (int i = 0; i < 4096; ++i) t += "ж"; return t; }(),
                 [] { std::string t; for (int i = 0; i < 4096; ++i) t += "ж"; return t; }()},
        SendCase{"largest_chat_id", std::numeric_limits<std::int64_t>::max(), "x", "x"},
        SendCase{"smallest_chat_id", std::numeric_limits<std::int64_t>::min(), "x", "x"},
        // Broken UTF-8 is sent as U+FFFD rather than failing the message.
        SendCase{"broken_utf8", 7, "a\xFF" "b", "a\xEF\xBF\xBD" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer to a send as Telegram writes it: non-ASCII text as \u escapes
// (surrogate pairs for emoji), fields the Message does not hold, any order.
TEST(Api, SendMessageReadsTheAnswerAsTelegramWritesIt) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // The raw fault replaces the fake's own echo with this exact body, so the assertions below
    // test how the client parses the answer, not what it sent.
    fake.inject("sendMessage", FakeFault::raw(200, R"( {"ok" : true, "result": {
        "entities": [{"type": "bold", "offset": 0, "length": 4}], "text": "caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n\t end",
        "chat": {"first_name": "\u0410\u043d\u043d", "id": -1001234567890, "type": "supergroup", "title": "T",
                 "photo": {"small_file_id": "x"}},
        "from": {"id": 123456, "is_bot": true, "first_name": "Bot", "username": "qx_test_bot"},
        "date": 1700000000, "message_id": 2147483647, "link_preview_options": {"is_disabled": true}}} )"));

    // The text sent plays no part in the result; every field checked comes from the injected
    // answer.
    const auto message = bot.getApi().sendMessage(-1001234567890, "café");

    ASSERT_TRUE(message && message->chat && message->from);
    // The JSON escapes are decoded: \/ becomes /, \n and \t become control bytes, and the
    // surrogate pair is joined into one four-byte UTF-8 sequence.
    EXPECT_EQ(message->text, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ / \n\t end");
    // 2147483647 is the largest 32-bit signed value, so the id must be read without truncation or
    // overflow.
    EXPECT_EQ(message->messageId, 2147483647);
    EXPECT_EQ(message->date, 1700000000);
    EXPECT_EQ(message->chat->id, -1001234567890);
    EXPECT_EQ(message->chat->firstName, "\xD0\x90\xD0\xBD\xD0\xBD");
    EXPECT_EQ(message->chat->type, "supergroup");
    EXPECT_EQ(message->chat->title, "T");
    EXPECT_EQ(message->from->username, "qx_test_bot");
    EXPECT_TRUE(message->from->isBot);
}

TEST(Api, SendStickerSendsOnlyChatAndSticker) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());

    const auto message = bot.getApi().sendSticker(-100, "CAACAgQAAx0Cfake");

    ASSERT_TRUE(message && message->chat);
    EXPECT_EQ(message->chat->id, -100);
    // at(0) throws if no sendSticker call was recorded, instead of reading past the end of an
    // empty list.
    EXPECT_EQ(fake.calls("sendSticker").at(0).params,
              (nlohmann::json{{"chat_id", -100}, {"sticker", "CAACAgQAAx0Cfake"}}));
    // The fake files the sticker under its chat, so this shows that chat_id and sticker reached
    // the fake as two separate fields.
    EXPECT_EQ(fake.sent_stickers(-100), std::vector<std::string>{"CAACAgQAAx0Cfake"});
}

// Updates as Telegram writes them: escapes decoded, 64-bit identifiers kept,
// unknown fields of every level ignored, kinds the client does not route
// reduced to their id.
TEST(Api, GetUpdatesReadsWhatTelegramSends) {
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    // The update ids lie above 2^32, and the chat id is the int64 minimum; future_field, new_thing
    // and is_premium show that unknown keys are skipped at each level.
    fake.push_update(nlohmann::json::parse(R"({
        "update_id": 9000000001,
        "future_field": {"x": [1, 2]},
        "message": {
            "message_id": 17, "date": 1700000000, "new_thing": null,
            "from": {"id": 5, "is_bot": false, "first_name": "Ann", "is_premium": true},
            "chat": {"id": -9223372036854775808, "type": "supergroup", "title": "T", "username": "grp",
                     "is_forum": false},
            "text": "caf\u00e9 \ud83d\ude00 \"q\" \\ \n end",
            "entities": [{"type": "bold", "offset": 0, "length": 4}]
        }
    })"));
    fake.push_update(nlohmann::json::parse(R"({"update_id": 9000000002,
        "channel_post": {"message_id": 3, "chat": {"id": -1001, "type": "channel"}, "text": "post"}})"));
    fake.push_update(nlohmann::json::parse(R"({"update_id": 9000000003,
        "edited_message": {"message_id": 4, "chat": {"id": 1, "type": "private"}, "text": "edited"}})"));
    fake.push_update(nlohmann::json::parse(R"({"update_id": 9000000004,
        "message": {"message_id": 5, "chat": {"id": 1, "type": "private", "first_name": "Bo"},
                    "sticker": {"file_id": "s"}}})"));

    // The arguments are offset 0, limit 100 and timeout 0, so the fake answers at once with all
    // four queued updates.
    const auto updates = bot.getApi().getUpdates(0, 100, 0);

    ASSERT_EQ(updates.size(), 4u);
    const auto& first = *updates[0];
    EXPECT_EQ(first.updateId, 9000000001);
    ASSERT_TRUE(first.message);
    EXPECT_EQ(first.message->messageId, 17);
    EXPECT_EQ(first.message->chat->id, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(first.message->chat->username, "grp");
    ASSERT_TRUE(first.message->from);
    EXPECT_EQ(first.message->from->firstName, "Ann");
    EXPECT_EQ(first.message->text, "caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ \n end");

    ASSERT_TRUE(updates[1]->channelPost);
    EXPECT_FALSE(updates[1]->message);
    EXPECT_EQ(updates[1]->channelPost->chat->id, -1001);
    // The channel post has no from key, so the parsed sender stays null instead of being an empty
    // object.
    EXPECT_FALSE(updates[1]->channelPost->from);

    // edited_message is not routed, so only its update id survives, and both message and
    // channelPost stay empty.
    EXPECT_EQ(updates[2]->updateId, 9000000003);
    EXPECT_FALSE(updates[2]->message);
    EXPECT_FALSE(updates[2]->channelPost);

    ASSERT_TRUE(updates[3]->message);
    // A sticker message has no text key; the client leaves text empty rather than rejecting the
    // update.
    EXPECT_EQ(updates[3]->message->text, "");
    EXPECT_EQ(updates[3]->message->chat->firstName, "Bo");
}

struct TokenCase {
    const char* name;
    std::string token;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class InvalidToken : public testing::TestWithParam<TokenCase> {};

// A wrong token gives the Bot API's text and nothing of the request: no
// address, no token, no retry. Tokens that hold bytes of the request line
// cannot reshape the request.
TEST_P(InvalidToken, FailsWithUnauthorizedOnly) {
    FakeBotApi fake;
    // Only the token varies; the base URL still points at the fake, so each request reaches it.
    TgBot::Bot bot(GetParam().token, fake.base_url(), qx_test::fast_options());
    try {
        bot.getApi().getMe();
        FAIL() << "getMe succeeded with an invalid token";
    } catch (const TgBot::TgException& e) {
        // what() must equal "Unauthorized" exactly, which rules out any token or address being
        // added to the message.
        EXPECT_STREQ(e.what(), "Unauthorized");
        EXPECT_EQ(e.errorCode(), 401);
    }
    const auto calls = fake.calls();
    // A single recorded call shows both that the 401 was not retried and that no token split into
    // a second request.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "getMe");
    // authorized is false: the fake did not match the received token to its own.
    EXPECT_FALSE(calls[0].authorized);
}

// Besides a wrong and an empty token, each case holds a space and slash, a CRLF with a header
// line, or a query and dot segments, all of which would change the request line or headers if
// pasted raw into the path.
INSTANTIATE_TEST_SUITE_P(
    Api, InvalidToken,
    testing::Values(TokenCase{"wrong", "654321:wrong-token"}, TokenCase{"empty", ""},
                    TokenCase{"blank_and_slash", "1 2/getMe x"},
                    TokenCase{"line_break", "123456:QX-test_token\r\nX-Injected: 1"},
                    TokenCase{"query_and_path", "123456:QX-test_token?a=b/../.."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
