/*
 * Holds the pipe registry behind one mutex that registration and delivery share.
 */
#include "ipn/evloop.hpp"

namespace quvix::messaging {

evloop& evloop::instance() {
  static evloop* const f_instance = new evloop();
  return *f_instance;
}

std::shared_ptr<event_pipe> evloop::register_pipe() {
  auto& self = instance();
  std::lock_guard lock(self.mtx);
  self.pipes.push_back(std::make_shared<event_pipe>());
  return self.pipes.back();
}

void evloop::notify(std::shared_ptr<raw_event> event) {
  auto& self = instance();
  std::lock_guard lock(self.mtx);
  // Holding the lock across each pipe's notify makes a concurrent register_pipe wait until
  // delivery finishes.
  for (const auto& pipe : self.pipes)
    if (pipe->is_subscribed(event->type)) pipe->notify(event);
}

}  // namespace quvix::messaging
