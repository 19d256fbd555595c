// The event pipe's worker and its subscription bookkeeping.
#include "ipn/event_pipe.hpp"

#include <exception>
#include <string>

#include "common/console.hpp"

namespace quvix::messaging {

namespace {

void report_failed_handler(mt type, const std::string& what) {
  quvix::console::error(
      "Event handler for type " + std::to_string(static_cast<std::int32_t>(type)) + " failed\r" + what,
      "ERROR quvix::messaging::event_pipe::work()");
}

}  // namespace

event_pipe::event_pipe() : worker([this] { work(); }) {}

event_pipe::~event_pipe() {
  {
    std::lock_guard lock(mtx);
    stop = true;
  }
  wake.notify_all();
  worker.join();
}

bool event_pipe::is_subscribed(mt type) const {
  std::lock_guard lock(mtx);
  return types.count(type) != 0 || types.count(mt::all) != 0;
}

void event_pipe::notify(std::shared_ptr<raw_event> event) {
  {
    std::lock_guard lock(mtx);
    queue.push(std::move(event));
  }
  wake.notify_one();
}

void event_pipe::subscribe(mt type, handler h) {
  std::lock_guard lock(mtx);
  types.insert(type);
  handlers[type].push_back(std::move(h));
}

std::vector<event_pipe::handler> event_pipe::handlers_of(mt type) const {
  std::vector<handler> due;
  for (const auto& [key, list] : handlers)
    if (key == type || key == mt::all) due.insert(due.end(), list.begin(), list.end());
  return due;
}

void event_pipe::work() {
  std::unique_lock lock(mtx);
  for (;;) {
    // Woken by notify and by the destructor: an idle pipe costs nothing.
    wake.wait(lock, [this] { return stop || !queue.empty(); });
    if (stop) return;
    auto event = std::move(queue.front());
    queue.pop();
    // The handlers are copied out so that they run without the lock: a
    // handler may notify the bus or subscribe this pipe to more types.
    auto due = handlers_of(event->type);
    lock.unlock();
    for (const auto& h : due) {
      // An exception must not end the worker (and with it the process).
      try {
        h(event);
      } catch (const std::exception& e) {
        report_failed_handler(event->type, e.what());
      } catch (...) {
        report_failed_handler(event->type, "unknown exception");
      }
    }
    due.clear();
    event.reset();
    lock.lock();
  }
}

}  // namespace quvix::messaging
