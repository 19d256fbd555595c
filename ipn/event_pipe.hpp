// One subscriber's inbox on the in-process event bus: the types it takes, the
// events waiting for it, and its handlers by type, run one event at a time on
// the pipe's own worker thread. Pipes are made and kept by evloop.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <vector>

#include "ipn/message_type.hpp"
#include "ipn/messaging_raw_event.hpp"

namespace quvix::messaging {

class event_pipe {
 public:
  using handler = std::function<void(std::shared_ptr<raw_event>)>;

  // Starts the worker, which sleeps until an event is queued.
  event_pipe();
  // Stops the worker and waits for the handler at hand to return; events
  // still queued are dropped. A handler must not release the last owner of
  // its own pipe.
  ~event_pipe();

  event_pipe(const event_pipe&) = delete;
  event_pipe& operator=(const event_pipe&) = delete;

  // True when the pipe takes events of this type (or of every type).
  bool is_subscribed(mt type) const;
  // Queues the event for the worker.
  void notify(std::shared_ptr<raw_event> event);
  // Makes the pipe take events of this type (mt::all: every type) and runs
  // the handler for each of them, after the handlers added before it. Safe
  // while the worker runs, also from a handler.
  void subscribe(mt type, handler h);

 private:
  void work();
  // The handlers an event of this type runs, lower keys first.
  std::vector<handler> handlers_of(mt type) const;

  mutable std::mutex mtx;  // guards everything below but worker
  std::set<mt> types;
  std::queue<std::shared_ptr<raw_event>> queue;
  std::map<mt, std::vector<handler>> handlers;
  bool stop = false;
  std::condition_variable wake;  // an event was queued, or stop was set
  std::thread worker;            // last: starts once the rest is built
};

}  // namespace quvix::messaging
