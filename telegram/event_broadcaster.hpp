// Routing of updates to the bot's listeners.
//
// Messages and channel posts are routed alike; every other kind of update
// (edited messages included) reaches no listener. A text that begins with
// "/" is a command: its word runs from the second character to the first
// blank or "@" (or the end), and goes, case included, to the listeners
// registered for exactly that word; a word nobody registered is dropped.
// Every other message, with text or without, goes to the non-command
// listeners. A listener gets the whole message, command word included. An
// update that could not be read goes to the unreadable-update listeners
// alone.
//
// Register every listener before the long poll starts: registration is not
// synchronised with routing.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "telegram/message.hpp"
#include "telegram/update.hpp"

namespace TgBot {

class EventBroadcaster {
public:
    using MessageListener = std::function<void(const Message::Ptr)>;
    using UpdateListener = std::function<void(const Update&)>;

    // `commandName` without the leading "/". Several listeners of one word
    // run in registration order.
    void onCommand(const std::string& commandName, const MessageListener& listener);
    void onNonCommandMessage(const MessageListener& listener);
    void onUnreadableUpdate(const UpdateListener& listener);

    // Hands the update to its listeners on the calling thread; a listener's
    // exception leaves at once.
    void handleUpdate(const Update& update) const;

private:
    void handleMessage(const Message::Ptr& message) const;

    std::unordered_map<std::string, std::vector<MessageListener>> commandListeners_;
    std::vector<MessageListener> nonCommandListeners_;
    std::vector<UpdateListener> unreadableListeners_;
};

}  // namespace TgBot
