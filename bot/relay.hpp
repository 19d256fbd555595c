// The journal relay: one IPN client (a connector) per registered core, and
// the callback that turns each broadcast journal record of code 13 into one
// message to every authorized chat while the relay is enabled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quvix::ipn {
class Client;
class RawEvent;
}  // namespace quvix::ipn

// Creates, subscribes and starts the connector of one core; returns at once.
// The connector lives as long as the process.
void run_connector(const std::string& host, const int& port);

// Subscription callback, on the connector's In Queue thread. A record that
// cannot be relayed is reported and the connector goes on with the next.
void relay_journal_event(quvix::ipn::Client* client, std::shared_ptr<quvix::ipn::RawEvent> event);

// The pieces beneath, free of network.

// The text (element 8) of a journal record whose code (element 3, read as
// std::stoi reads it) is 13; nothing for any other code. A record that is
// not such an array throws std::runtime_error saying why.
std::optional<std::string> code_13_record_text(const std::string& record);

// "<UTC time stamp> - <host>:<port> - <unit id>\n<text>"
std::string relayed_message(const std::chrono::system_clock::time_point& time, const std::string& host, int port,
                            int unit_id, const std::string& text);
