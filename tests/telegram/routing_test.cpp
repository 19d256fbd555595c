// Which listener an update reaches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "telegram/tgbot.hpp"

namespace {
using qx_test::FakeBotApi;
using qx_test::FakeChat;

// Private-chat sender of every text case, and the default chat of a case; the checks at the end
// compare its first name and username.
const FakeChat ANN(42, "Ann", "ann_k");
// Channel with no first name, only a username; per the checks below, its posts carry no sender.
const FakeChat CHANNEL(-1001234567890, "", "news");

struct RouteCase {
    const char* name;
    std::function<void(FakeBotApi&)> push;
    std::string listener;  // "" for none
    std::string text;      // as the listener sees it
    // Only the channel cases override this. It also picks which chat fields the test checks.
    std::int64_t chat_id = ANN.id;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, ReachesItsListener) {
    const auto& c = GetParam();
    FakeBotApi fake;
    TgBot::Bot bot(fake.token(), fake.base_url(), qx_test::fast_options());
    struct Reached {
        std::string listener;
        TgBot::Message::Ptr message;
    };
    std::vector<Reached> reached;
    // Each lambda keeps the literal's pointer, which stays valid for the whole test.
    for (const char* command : {"start", "list", "register"})
        bot.getEvents().onCommand(command, [&reached, command](const TgBot::Message::Ptr message) {
            reached.push_back({command, message});
        });
    bot.getEvents().onNonCommandMessage(
        [&reached](const TgBot::Message::Ptr message) { reached.push_back({"non-command", message}); });
    // Limit 100 and time-out 0, so the fake need not hold a poll open waiting for updates.
    TgBot::TgLongPoll longPoll(bot, 100, 0);

    c.push(fake);
    longPoll.start();
    // The second poll sends the offset past the first poll's updates, which confirms them to the
    // fake. An update delivered again would also show up here.
    longPoll.start();

    if (c.listener.empty()) {
        // gtest builds the streamed message only on failure, so front() runs only when the vector
        // is not empty.
        EXPECT_TRUE(reached.empty()) << "reached " << reached.front().listener;
        EXPECT_TRUE(fake.queued_update_ids().empty()) << "an update no listener takes is confirmed all the same";
        return;
    }
    // Exactly one: a message handed to both a command listener and the non-command listener fails
    // here.
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].listener, c.listener);
    const auto& message = *reached[0].message;
    // The text arrives unchanged: an @-suffix or arguments stay in it.
    EXPECT_EQ(message.text, c.text);
    ASSERT_TRUE(message.chat);
    EXPECT_EQ(message.chat->id, c.chat_id);
    // A private-chat message has a sender; a channel post has none.
    if (c.chat_id == ANN.id) {
        EXPECT_EQ(message.chat->firstName, "Ann");
        EXPECT_EQ(message.chat->username, "ann_k");
        ASSERT_TRUE(message.from);
        EXPECT_EQ(message.from->username, "ann_k");
    } else {
        EXPECT_EQ(message.chat->username, "news");
        EXPECT_FALSE(message.from);
    }
}

std::function<void(FakeBotApi&)> text(std::string text) {
    // Captures the text by value, so the lambda outlives the argument.
    return [text](FakeBotApi& fake) { fake.push_text_message(ANN, text); };
}

// By these cases, the command must start the text and the word after the slash must match a
// registered one exactly, case included. An @-suffix or arguments still match. Edited messages and
// other update kinds reach no listener.
INSTANTIATE_TEST_SUITE_P(
    Telegram, Routing,
    testing::Values(
        RouteCase{"command", text("/list"), "list", "/list"},
        RouteCase{"command_with_bot_name", text("/list@somebot"), "list", "/list@somebot"},
        RouteCase{"command_with_arguments", text("/register a 1"), "register", "/register a 1"},
        RouteCase{"command_name_and_arguments", text("/register@somebot a 1"), "register", "/register@somebot a 1"},
        RouteCase{"word_case_differs", text("/Start"), "", ""},
        RouteCase{"unregistered_word", text("/enable"), "", ""},
        RouteCase{"slash_alone", text("/"), "", ""},
        RouteCase{"slash_then_blank", text("/ list"), "", ""},
        RouteCase{"plain_text", text("hello /list"), "non-command", "hello /list"},
        RouteCase{"blank_then_command", text(" /list"), "non-command", " /list"},
        RouteCase{"sticker_without_text", [](FakeBotApi& fake) { fake.push_sticker_message(ANN); },
                  "non-command", ""},
        RouteCase{"channel_post_command", [](FakeBotApi& fake) { fake.push_channel_post(CHANNEL, "/list"); },
                  "list", "/list", CHANNEL.id},
        RouteCase{"channel_post_text", [](FakeBotApi& fake) { fake.push_channel_post(CHANNEL, "news!"); },
                  "non-command", "news!", CHANNEL.id},
        RouteCase{"edited_message", [](FakeBotApi& fake) { fake.push_edited_message(ANN, "/list"); }, "", ""},
        RouteCase{"other_update_kind",
                  [](FakeBotApi& fake) {
                      // A callback query carries no message, so no listener gets it.
                      fake.push_update({{"callback_query", {{"id", "1"}, {"data", "x"}}}});
                  },
                  "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
