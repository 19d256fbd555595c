// The long poll: getUpdates in a loop, each batch handed to the bot's
// listeners on the polling thread.
//
// One pass (start) first hands the batch the previous pass received to the
// listeners, one update at a time in the order received, and then asks for
// the next batch with offset = highest update id handled + 1, so an update
// is confirmed to Telegram by the request that follows its handling.
//
// An update that cannot be read goes to the unreadable-update listeners
// and counts as handled like any other: one bad entry must not hold back
// its batch, nor come back after every restart. An entry without a readable
// update_id cannot be confirmed: it moves no offset, and a server may send
// it again and again. So when a whole batch moved the offset nowhere, the
// next getUpdates waits the bot's retry pause first: such an entry costs one
// report a pause, never a hot loop. An empty batch is asked again at once.
//
// The offset is raised before an update's listener runs. So when a listener
// throws, that update counts as handled: the exception leaves start() (the
// updates after it in the batch stay for the next pass), and the update is
// never handed out again; it is confirmed by the next request. The bot
// catches its handlers' exceptions itself; any that reaches here is the
// caller's to report.
//
// confirmHandled() tells Telegram, at once, about every update handled so
// far, the one whose listener is running included: a listener calls it
// before something that ends the process (a service restart), so that the
// restarted process does not handle those updates again.
//
// Use a TgLongPoll from one thread: the one that calls start(), its
// listeners included.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "telegram/bot.hpp"

namespace TgBot {

class TgLongPoll {
public:
    // `timeout` in seconds. From here on every request of the bot, sends
    // from other threads included, has the time-out `timeout` + the bot's
    // long-poll margin (10 + 5 seconds by default).
    explicit TgLongPoll(Bot& bot, std::int32_t limit = 100, std::int32_t timeout = 10);

    // One pass, as above. Throws what a listener throws, or TgException
    // when getUpdates fails.
    void start();

    // Confirms the updates handled so far with getUpdates(offset, limit 1,
    // timeout 0). What that request returns is not handed out: every update
    // it can return is at or above the offset, so still unconfirmed, and is
    // either in the batch being handled or is fetched again by the next pass
    // (or by the next process after a restart). Nothing is lost, nothing is
    // handled twice. Throws TgException when the request fails; a no-op
    // before the first update was handled.
    void confirmHandled();

private:
    const Api& api_;
    const EventBroadcaster& events_;
    const std::int32_t limit_;
    const std::int32_t timeout_;
    const std::chrono::milliseconds pause_;
    std::int64_t offset_ = 0;
    // The last batch received held something, and the offset when it came.
    bool batchPending_ = false;
    std::int64_t offsetAtBatch_ = 0;
    std::deque<Update::Ptr> received_;
};

}  // namespace TgBot
