// The long poll: hand out the previous batch in order, then ask with the
// confirming offset; confirm on demand before a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_bot_api.hpp"
#include "fast_options.hpp"
#include "telegram/tgbot.hpp"

namespace {
using qx_test::FakeBotApi;
using qx_test::FakeFault;
using nlohmann::json;

class LongPoll : public testing::Test {
protected:
    // Every message the bot gets, by its text.
    void record_texts(TgBot::Bot& target) {
        target.getEvents().onNonCommandMessage([this](const TgBot::Message::Ptr message) {
            handled.push_back(message->text);
            if (const auto it = actions.find(message->text); it != actions.end()) it->second();
        });
    }

    json poll_params(std::size_t index) const { return fake.calls("getUpdates").at(index).params; }

    FakeBotApi fake;
    TgBot::Bot bot{fake.token(), fake.base_url(), qx_test::fast_options()};
    std::vector<std::string> handled;
    std::map<std::string, std::function<void()>> actions;  // run when that text is handled
};

TEST_F(LongPoll, PassHandsOutThePreviousBatchThenConfirmsIt) {
    record_texts(bot);
    TgBot::TgLongPoll longPoll(bot, 100, 10);
    fake.push_text_message(1, "a");
    fake.push_text_message(1, "b");
    const auto last = fake.push_text_message(2, "c");
    // Something new arrives while "c" is handled, so the next poll returns at once.
    actions["c"] = [&] { fake.push_text_message(1, "d"); };

    longPoll.start();
    EXPECT_TRUE(handled.empty()) << "a pass hands out only what the previous pass received";
    EXPECT_EQ(poll_params(0), (json{{"offset", 0}, {"limit", 100}, {"timeout", 10}}));

    longPoll.start();
    EXPECT_EQ(handled, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(poll_params(1), (json{{"offset", last + 1}, {"limit", 100}, {"timeout", 10}}));
    EXPECT_EQ(fake.queued_update_ids(), std::vector<std::int64_t>{last + 1});
}

TEST_F(LongPoll, LimitSplitsTheQueueIntoBatches) {
    record_texts(bot);
    TgBot::TgLongPoll longPoll(bot, 2, 0);
    std::vector<std::int64_t> ids;
    for (const char* text : {"1", "2", "3", "4", "5"}) ids.push_back(fake.push_text_message(1, text));

    longPoll.start();
    longPoll.start();
    EXPECT_EQ(handled, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(fake.queued_update_ids(), (std::vector<std::int64_t>{ids[2], ids[3], ids[4]}));

    longPoll.start();
    longPoll.start();
    EXPECT_EQ(handled, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(poll_params(3).at("offset"), ids[4] + 1);
}

// An update whose listener throws counts as handled: it is never handed out
// again, the rest of its batch follows, and the next poll confirms it.
TEST_F(LongPoll, ThrowingListenerStillCountsItsUpdateAsHandled) {
    record_texts(bot);
    TgBot::TgLongPoll longPoll(bot, 100, 0);
    fake.push_text_message(1, "a");
    fake.push_text_message(1, "fails");
    const auto last = fake.push_text_message(1, "c");
    actions["fails"] = [] { throw std::runtime_error("handler failed"); };

    longPoll.start();
    EXPECT_THROW(longPoll.start(), std::runtime_error);
    longPoll.start();

    EXPECT_EQ(handled, (std::vector<std::string>{"a", "fails", "c"}));
    EXPECT_EQ(poll_params(1).at("offset"), last + 1);
    EXPECT_TRUE(fake.queued_update_ids().empty());
}

// The restart after "unregister": the handler confirms what is handled, its
// own update included, and the process ends. The restarted process gets
// only the updates that were not handled.
TEST_F(LongPoll, ConfirmHandledBeforeARestart) {
    record_texts(bot);
    TgBot::TgLongPoll longPoll(bot, 100, 0);
    longPoll.confirmHandled();
    EXPECT_TRUE(fake.calls("getUpdates").empty()) << "nothing handled, nothing to confirm";

    fake.push_text_message(1, "a");
    const auto restart = fake.push_text_message(1, "restart");
    const auto after = fake.push_text_message(1, "after");
    struct ProcessEnds {};
    actions["restart"] = [&] {
        longPoll.confirmHandled();
        throw ProcessEnds{};
    };
    longPoll.start();
    EXPECT_THROW(longPoll.start(), ProcessEnds);
    EXPECT_EQ(poll_params(1), (json{{"offset", restart + 1}, {"limit", 1}, {"timeout", 0}}));
    EXPECT_EQ(fake.queued_update_ids(), std::vector<std::int64_t>{after});

    handled.clear();
    TgBot::Bot restarted(fake.token(), fake.base_url(), qx_test::fast_options());
    record_texts(restarted);
    TgBot::TgLongPoll newPoll(restarted, 100, 0);
    newPoll.start();
    newPoll.start();
    EXPECT_EQ(handled, std::vector<std::string>{"after"});
}

// The process that does not end after confirming (a restart that failed)
// goes on with its batch: nothing is lost or handled twice.
TEST_F(LongPoll, PollGoesOnAfterConfirming) {
    record_texts(bot);
    TgBot::TgLongPoll longPoll(bot, 100, 0);
    fake.push_text_message(1, "confirm");
    fake.push_text_message(1, "b");
    actions["confirm"] = [&] { longPoll.confirmHandled(); };

    longPoll.start();
    longPoll.start();
    longPoll.start();

    EXPECT_EQ(handled, (std::vector<std::string>{"confirm", "b"}));
    EXPECT_TRUE(fake.queued_update_ids().empty());
}

TEST_F(LongPoll, FailuresOfItsRequestsAreThrown) {
    record_texts(bot);
    TgBot::TgLongPoll longPoll(bot, 100, 0);
    fake.push_text_message(1, "confirm");
    fake.inject("getUpdates", FakeFault::server_error(), 4);
    EXPECT_THROW(longPoll.start(), TgBot::TgException);

    longPoll.start();
    fake.inject("getUpdates", FakeFault::server_error(), 4);
    actions["confirm"] = [&] { longPoll.confirmHandled(); };
    EXPECT_THROW(longPoll.start(), TgBot::TgException);
    EXPECT_EQ(handled, std::vector<std::string>{"confirm"});
}

// One malformed update among good ones: the good ones are handled, the bad
// one goes to the unreadable-update listener with what is wrong (never its
// content), and all of them count as handled, so none comes back.
struct BadUpdate {
    const char* name;
    json patch;  // applied to {"message": <a good text message>}
    std::string unreadable;
    friend void PrintTo(const BadUpdate& c, std::ostream* os) { *os << c.name; }
};

class MalformedUpdate : public LongPoll, public testing::WithParamInterface<BadUpdate> {
protected:
    static json good_update() {
        return {{"message",
                 {{"message_id", 7},
                  {"date", 1700000000},
                  {"chat", {{"id", 42}, {"type", "private"}, {"first_name", "Ann"}}},
                  {"from", {{"id", 42}, {"is_bot", false}, {"first_name", "Ann"}}},
                  {"text", "secret text"}}}};
    }
};

TEST_P(MalformedUpdate, IsReportedCountsAsHandledAndTheBatchGoesOn) {
    record_texts(bot);
    std::vector<std::pair<std::int64_t, std::string>> unreadable;
    bot.getEvents().onUnreadableUpdate([&](const TgBot::Update& update) {
        EXPECT_FALSE(update.message);
        EXPECT_FALSE(update.channelPost);
        unreadable.emplace_back(update.updateId, update.unreadable);
    });
    TgBot::TgLongPoll longPoll(bot, 100, 0);
    fake.push_text_message(1, "before");
    const auto bad = fake.push_update(good_update().patch(GetParam().patch));
    const auto last = fake.push_text_message(1, "after");

    longPoll.start();
    longPoll.start();
    EXPECT_EQ(handled, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(unreadable, (std::vector<std::pair<std::int64_t, std::string>>{{bad, GetParam().unreadable}}));
    EXPECT_EQ(poll_params(1).at("offset"), last + 1);
    EXPECT_TRUE(fake.queued_update_ids().empty());
}

json replace(const std::string& path, json value) { return json::array({{{"op", "replace"}, {"path", path}, {"value", value}}}); }
json remove(const std::string& path) { return json::array({{{"op", "remove"}, {"path", path}}}); }

INSTANTIATE_TEST_SUITE_P(
    Updates, MalformedUpdate,
    testing::Values(
        BadUpdate{"SenderNull", replace("/message/from", nullptr), "message.from is null, not an object"},
        BadUpdate{"MessageArray", replace("/message", json::array()), "message is an array, not an object"},
        BadUpdate{"ChatMissing", remove("/message/chat"), "message.chat is missing"},
        BadUpdate{"ChatIdText", replace("/message/chat/id", "42"), "message.chat.id is a string, not an integer"},
        BadUpdate{"ChatIdBeyond64Bits", replace("/message/chat/id", json::parse("18446744073709551616")),
                  "message.chat.id is not an integer of at most 64 bits"},
        BadUpdate{"ChatIdAboveInt64", replace("/message/chat/id", json::parse("9223372036854775808")),
                  "message.chat.id is out of range"},
        BadUpdate{"TextNumber", replace("/message/text", 5), "message.text is a number, not a string"},
        BadUpdate{"MessageIdBeyond32Bits", replace("/message/message_id", 4294967296LL),
                  "message.message_id is out of range"},
        BadUpdate{"SenderIdMissing", remove("/message/from/id"), "message.from.id is missing"},
        BadUpdate{"ChannelPostWithoutChat",
                  json::array({{{"op", "move"}, {"from", "/message"}, {"path", "/channel_post"}},
                               {{"op", "remove"}, {"path", "/channel_post/chat"}}}),
                  "channel_post.chat is missing"}),
    [](const testing::TestParamInfo<BadUpdate>& info) { return std::string(info.param.name); });

// Entries that are not even updates are reported as well; only an answer
// that is no Bot API envelope at all is a failed request, tried again.
TEST_F(LongPoll, EntriesWithoutAnIdAreReportedAndAnswersWithoutEnvelopeFail) {
    record_texts(bot);
    std::vector<std::pair<std::int64_t, std::string>> unreadable;
    bot.getEvents().onUnreadableUpdate(
        [&](const TgBot::Update& update) { unreadable.emplace_back(update.updateId, update.unreadable); });
    TgBot::TgLongPoll longPoll(bot, 100, 0);
    const json message = {{"message_id", 1}, {"chat", {{"id", 42}}}, {"text", "good"}};
    fake.inject("getUpdates", FakeFault::raw(200, json{{"ok", true},
                                                       {"result", json::array({7, {{"update_id", "x"}},
                                                                               {{"update_id", 9}, {"message", message}}})}}
                                                      .dump()));
    longPoll.start();
    longPoll.start();
    EXPECT_EQ(handled, std::vector<std::string>{"good"});
    EXPECT_EQ(unreadable, (std::vector<std::pair<std::int64_t, std::string>>{
                              {0, "the update is a number, not an object"},
                              {0, "update_id is a string, not an integer"}}));
    EXPECT_EQ(poll_params(1).at("offset"), 10);

    for (const std::string body : {"<html>Bad Gateway</html>", R"({"result":[]})"}) {
        fake.clear_calls();
        fake.inject("getUpdates", FakeFault::raw(200, body), 4);
        EXPECT_THROW(longPoll.start(), TgBot::TgException) << body;
        EXPECT_EQ(fake.calls("getUpdates").size(), 4u) << body;
    }
}

json good_message() { return {{"message_id", 1}, {"chat", {{"id", 42}}}, {"text", "good"}}; }

// Entries whose update_id cannot be confirmed: reported and not handled,
// and since they move the offset nowhere, the server sends them again; each
// batch that confirmed nothing waits the retry pause before the next poll.
class Unconfirmable : public LongPoll {
protected:
    static constexpr auto PAUSE = std::chrono::milliseconds(600);

    static TgBot::ClientOptions slow_pause() {
        auto options = qx_test::fast_options();
        options.retryPause = PAUSE;
        return options;
    }

    void SetUp() override {
        record_texts(paused);
        paused.getEvents().onUnreadableUpdate(
            [&](const TgBot::Update& update) { unreadable.emplace_back(update.updateId, update.unreadable); });
    }

    // The time between the getUpdates requests `index` and `index` + 1.
    std::chrono::steady_clock::duration gap(std::size_t index) const {
        const auto polls = fake.calls("getUpdates");
        return polls.at(index + 1).received - polls.at(index).received;
    }

    static std::string batch_of(const json& entry) {
        return json{{"ok", true}, {"result", json::array({entry})}}.dump();
    }

    TgBot::Bot paused{fake.token(), fake.base_url(), slow_pause()};
    std::vector<std::pair<std::int64_t, std::string>> unreadable;
};

struct UnconfirmableEntry {
    const char* name;
    json entry;
    std::string unreadable;
    friend void PrintTo(const UnconfirmableEntry& c, std::ostream* os) { *os << c.name; }
};

class UnconfirmableId : public Unconfirmable, public testing::WithParamInterface<UnconfirmableEntry> {};

TEST_P(UnconfirmableId, IsReportedMovesNoOffsetAndThePollWaits) {
    TgBot::TgLongPoll longPoll(paused, 100, 0);
    fake.inject("getUpdates", FakeFault::raw(200, batch_of(GetParam().entry)));
    longPoll.start();
    longPoll.start();
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(unreadable, (std::vector<std::pair<std::int64_t, std::string>>{{0, GetParam().unreadable}}));
    EXPECT_EQ(poll_params(1).at("offset"), 0);
    EXPECT_GE(gap(0), PAUSE);
}

INSTANTIATE_TEST_SUITE_P(
    Updates, UnconfirmableId,
    testing::Values(
        UnconfirmableEntry{"Missing", {{"message", good_message()}}, "update_id is missing"},
        UnconfirmableEntry{"Negative", {{"update_id", -3}, {"message", good_message()}}, "update_id is out of range"},
        UnconfirmableEntry{"Largest",
                           {{"update_id", std::numeric_limits<std::int64_t>::max()}, {"message", good_message()}},
                           "update_id is out of range"}),
    [](const testing::TestParamInfo<UnconfirmableEntry>& info) { return std::string(info.param.name); });

// A server that repeats such an entry costs one report a pause; once a
// batch confirms something, or comes back empty, the poll goes on at once.
TEST_F(Unconfirmable, RepeatedEntryCostsOneReportAPause) {
    TgBot::TgLongPoll longPoll(paused, 100, 0);
    const json no_id = {{"message", good_message()}};
    fake.inject("getUpdates", FakeFault::raw(200, batch_of(no_id)), 3);
    const auto good = fake.push_text_message(1, "after");
    for (int pass = 0; pass < 6; ++pass) longPoll.start();

    EXPECT_EQ(unreadable.size(), 3u);
    EXPECT_EQ(handled, std::vector<std::string>{"after"});
    EXPECT_EQ(poll_params(4).at("offset"), good + 1);
    for (std::size_t poll = 0; poll < 3; ++poll) EXPECT_GE(gap(poll), PAUSE) << "before poll " << poll + 1;
    EXPECT_LT(gap(3), PAUSE) << "the batch confirmed an update";
    EXPECT_LT(gap(4), PAUSE) << "the batch was empty";
}

}  // namespace
