// The long poll; see long_poll.hpp.
#include "telegram/long_poll.hpp"

#include <algorithm>

namespace TgBot {

TgLongPoll::TgLongPoll(Bot& bot, std::int32_t limit, std::int32_t timeout)
    : api_(bot.getApi()), events_(bot.getEvents()), limit_(limit), timeout_(timeout) {
    bot.setRequestTimeout(std::chrono::seconds(timeout) + bot.options().longPollMargin);
}

void TgLongPoll::start() {
    while (!received_.empty()) {
        const Update::Ptr update = std::move(received_.front());
        received_.pop_front();
        offset_ = std::max(offset_, update->updateId + 1);
        events_.handleUpdate(*update);
    }
    auto batch = api_.getUpdates(offset_, limit_, timeout_);
    received_.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
}

void TgLongPoll::confirmHandled() {
    if (offset_ == 0) return;
    api_.getUpdates(offset_, 1, 0);
}

}  // namespace TgBot
