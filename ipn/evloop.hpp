// The process-wide registry of event pipes: every system message is offered
// to each registered pipe, in registration order, and queued by those that
// take its type.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "ipn/event_pipe.hpp"
#include "ipn/messaging_raw_event.hpp"

namespace quvix::messaging {

class evloop {
 public:
  // Created on first use and never destroyed, so that threads still running
  // while the process exits can notify safely.
  static evloop& instance();
  // A new pipe, with its worker started, kept by the registry for good.
  static std::shared_ptr<event_pipe> register_pipe();
  // Hands the event to every pipe subscribed to its type.
  static void notify(std::shared_ptr<raw_event> event);

  evloop(const evloop&) = delete;
  evloop& operator=(const evloop&) = delete;

 private:
  evloop() = default;
  ~evloop() = default;

  std::mutex mtx;  // guards pipes
  std::vector<std::shared_ptr<event_pipe>> pipes;
};

}  // namespace quvix::messaging
