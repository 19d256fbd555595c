// The long poll; see long_poll.hpp.
#include "telegram/long_poll.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace TgBot {

TgLongPoll::TgLongPoll(Bot& bot, std::int32_t limit, std::int32_t timeout)
    : api_(bot.getApi()),
      events_(bot.getEvents()),
      limit_(limit),
      timeout_(timeout),
      pause_(bot.options().retryPause) {
    bot.setRequestTimeout(std::chrono::seconds(timeout) + bot.options().longPollMargin);
}

void TgLongPoll::start() {
    while (!received_.empty()) {
        const Update::Ptr update = std::move(received_.front());
        received_.pop_front();
        if (update->idRead) offset_ = std::max(offset_, update->updateId + 1);
        events_.handleUpdate(*update);
    }
    // Nothing in it could be confirmed, so the same batch would come back at
    // once: wait as between the tries of a request.
    if (std::exchange(batchPending_, false) && offset_ == offsetAtBatch_) std::this_thread::sleep_for(pause_);
    auto batch = api_.getUpdates(offset_, limit_, timeout_);
    batchPending_ = !batch.empty();
    offsetAtBatch_ = offset_;
    received_.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
}

void TgLongPoll::confirmHandled() {
    if (offset_ == 0) return;
    api_.getUpdates(offset_, 1, 0);
}

}  // namespace TgBot
