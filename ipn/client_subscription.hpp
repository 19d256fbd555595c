// One topic subscription of an IPN client: the topic it listens to and the
// callback that receives each matching event on the client's In Queue thread.
#pragma once

#include <functional>
#include <memory>

#include "ipn/raw_event.hpp"

namespace quvix::ipn {

class Client;

using SubscriptionCallback = std::function<void(Client*, std::shared_ptr<RawEvent>)>;

class ClientSubscription {
 public:
  ClientSubscription(unsigned short topic, SubscriptionCallback callback)
      : topic(topic), callback(std::move(callback)) {}

  unsigned short topic;
  SubscriptionCallback callback;
};

}  // namespace quvix::ipn
