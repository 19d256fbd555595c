// Update routing; see event_broadcaster.hpp.
#include "telegram/event_broadcaster.hpp"

namespace TgBot {

void EventBroadcaster::onCommand(const std::string& commandName, const MessageListener& listener) {
    // operator[] creates the word's list on first use, so later registrations of the same word
    // append in order.
    commandListeners_[commandName].push_back(listener);
}

void EventBroadcaster::onNonCommandMessage(const MessageListener& listener) {
    nonCommandListeners_.push_back(listener);
}

void EventBroadcaster::onUnreadableUpdate(const UpdateListener& listener) {
    unreadableListeners_.push_back(listener);
}

void EventBroadcaster::handleUpdate(const Update& update) const {
    // An unreadable update goes only to its own listeners and returns before any message field is
    // looked at.
    if (!update.unreadable.empty()) {
        for (const auto& listener : unreadableListeners_) listener(update);
        return;
    }
    if (update.message) handleMessage(update.message);
    // If an update carries both fields, each one is routed.
    if (update.channelPost) handleMessage(update.channelPost);
}

void EventBroadcaster::handleMessage(const Message::Ptr& message) const {
    const std::string& text = message->text;
    if (!text.empty() && text.front() == '/') {
        // The search starts at 1 to skip the slash. "/start@bot x" finds "@" at 6, so the word is
        // substr(1, 5), "start". A lone "/" gives the empty word.
        const auto end = text.find_first_of(" @", 1);
        const auto word = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        if (const auto it = commandListeners_.find(word); it != commandListeners_.end())
            for (const auto& listener : it->second) listener(message);
        // A command goes only to its word's listeners; it never reaches the non-command listeners,
        // even when its word has none.
        return;
    }
    for (const auto& listener : nonCommandListeners_) listener(message);
}

}  // namespace TgBot
