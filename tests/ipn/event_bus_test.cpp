// The in-process event bus: pipes, their workers and the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipn/messaging.hpp"

namespace {

using namespace quvix::messaging;
using namespace std::chrono_literals;

// Builds a "#" system message text: the type, then three 0x1C separators, then the payload, so
// both heads are empty; for example event_of(41, "x") reads "#41\x1C\x1C\x1Cx", with "core" as the
// second constructor argument.
std::shared_ptr<raw_event> event_of(std::int32_t type, const std::string& payload = "") {
  return std::make_shared<raw_event>("#" + std::to_string(type) + "\x1C\x1C\x1C" + payload, "core");
}

// What the handlers saw, in order. Shared, because a registered pipe outlives
// the test that made it.
class Seen {
 public:
  // Appends under the lock, then wakes the waiters after the lock is released, so a woken waiter
  // does not block at once on a mutex that is still held.
  void add(std::string entry) {
    {
      std::lock_guard lock(mtx);
      entries.push_back(std::move(entry));
    }
    grew.notify_all();
  }
  // The entries once there are at least n of them (or whatever came within 5 s).
  std::vector<std::string> wait_for(std::size_t n) {
    // Returns a copy even when the 5 s run out, so a missing entry shows up as a failed comparison
    // instead of a hung test; wait_for(0) returns a snapshot at once.
    std::unique_lock lock(mtx);
    grew.wait_for(lock, 5s, [&] { return entries.size() >= n; });
    return entries;
  }

 private:
  std::mutex mtx;
  std::condition_variable grew;
  std::vector<std::string> entries;
};

// The handler holds the Seen by shared_ptr, so the Seen lives as long as any pipe that keeps the
// handler; each entry reads "tag:payload", such as "41a:x".
event_pipe::handler record(std::shared_ptr<Seen> seen, std::string tag) {
  return [seen, tag](std::shared_ptr<raw_event> e) { seen->add(tag + ":" + e->payload); };
}

// ---- Subscription -----------------------------------------------------------

struct SubscribedCase {
  // Used for the printed test name.
  const char* name;
  // Types subscribed, in order, each with a handler that does nothing.
  std::vector<std::int32_t> types;
  // The type passed to is_subscribed.
  std::int32_t probe;
  // What is_subscribed is expected to return for the probe.
  bool subscribed;
};

// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const SubscribedCase& c, std::ostream* os) { *os << c.name; }

class PipeSubscribed : public testing::TestWithParam<SubscribedCase> {};

TEST_P(PipeSubscribed, TakesItsTypesOrEveryTypeWithAll) {
  const auto& c = GetParam();
  event_pipe pipe;
  // Only the set of subscribed keys matters here, so every handler is empty.
  for (auto type : c.types) pipe.subscribe(mt{type}, [](auto) {});
  EXPECT_EQ(pipe.is_subscribed(mt{c.probe}), c.subscribed);
}

// An empty pipe takes nothing, not even 0xFFFF. A 0xFFFF (mt::all) key takes any probe, negative
// ones too. Probing with 0xFFFF needs that key itself, and negative types are plain keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeSubscribed,
    testing::Values(SubscribedCase{"EmptySet", {}, 41, false},
                    SubscribedCase{"EmptySetAllType", {}, 0xFFFF, false},
                    SubscribedCase{"OwnType", {41}, 41, true},
                    SubscribedCase{"OtherType", {41}, 42, false},
                    SubscribedCase{"AllTakesAnyType", {0xFFFF}, 7, true},
                    SubscribedCase{"AllTakesNegativeType", {0xFFFF}, -5, true},
                    SubscribedCase{"TypeAllNeedsAll", {41, 42}, 0xFFFF, false},
                    SubscribedCase{"NegativeOwnType", {-3}, -3, true}),
    [](const auto& info) { return info.param.name; });

// ---- The worker ---------------------------------------------------------------

TEST(EventPipe, RunsOwnTypeHandlersThenAllHandlersEachInOrder) {
  auto seen = std::make_shared<Seen>();
  event_pipe pipe;
  // Own-type and all handlers are interleaved at subscription time, yet the expected order groups
  // them by key, each group in subscription order.
  pipe.subscribe(mt{41}, record(seen, "41a"));
  pipe.subscribe(mt::all, record(seen, "all1"));
  pipe.subscribe(mt{41}, record(seen, "41b"));
  pipe.subscribe(mt::all, record(seen, "all2"));
  pipe.subscribe(mt{70000}, record(seen, "70000"));
  pipe.subscribe(mt{-1}, record(seen, "-1"));

  pipe.notify(event_of(41, "x"));
  pipe.notify(event_of(7, "y"));
  pipe.notify(event_of(70000, "z"));  // above the all key: all handlers first
  pipe.notify(event_of(0xFFFF, "w")); // one key: its handlers once
  pipe.notify(event_of(-1, "v"));
  // Handlers run by ascending key among the keys that match: 41 gives 41a, 41b, then all1, all2.
  // 70000 lies above 0xFFFF, so the all handlers come first. -1 lies below, so its own handler
  // comes first. 0xFFFF matches one key and runs once.
  const std::vector<std::string> expected = {"41a:x",   "41b:x",   "all1:x",  "all2:x",
                                             "all1:y",  "all2:y",  "all1:z",  "all2:z",
                                             "70000:z", "all1:w",  "all2:w",  "-1:v",
                                             "all1:v",  "all2:v"};
  EXPECT_EQ(seen->wait_for(expected.size()), expected);
}

TEST(EventPipe, HandsEventsOnOneAtATimeInQueueOrder) {
  auto seen = std::make_shared<Seen>();
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  event_pipe pipe;
  pipe.subscribe(mt{5}, [&](std::shared_ptr<raw_event> e) {
    // fetch_add returns the earlier count, so a nonzero value means another call of this handler
    // had not yet returned.
    if (running.fetch_add(1) != 0) overlapped = true;
    seen->add(e->payload);
    running.fetch_sub(1);
  });
  std::vector<std::string> expected;
  // 200 events queued before any check, so the order reflects the queue and not the timing of
  // notify.
  for (int i = 0; i < 200; ++i) {
    expected.push_back(std::to_string(i));
    pipe.notify(event_of(5, expected.back()));
  }
  EXPECT_EQ(seen->wait_for(expected.size()), expected);
  EXPECT_FALSE(overlapped);
}

TEST(EventPipe, ReportsAThrowingHandlerAndGoesOn) {
  auto seen = std::make_shared<Seen>();
  event_pipe pipe;
  // One handler throws a std::exception and the other an int, covering both report paths.
  pipe.subscribe(mt{9}, [](std::shared_ptr<raw_event> e) {
    if (e->payload == "bad") throw std::runtime_error("handler broke");
    if (e->payload == "worse") throw 3;
  });
  // Its three entries show that a throw does not stop the later handlers for the same event, nor
  // the next events.
  pipe.subscribe(mt{9}, record(seen, "next"));
  // Capture starts before any notify because the worker writes its report on its own thread.
  testing::internal::CaptureStdout();
  pipe.notify(event_of(9, "bad"));
  pipe.notify(event_of(9, "worse"));
  pipe.notify(event_of(9, "good"));
  const auto entries = seen->wait_for(3);
  // Stdout is read only after all three events reached the second handler, which the checks below
  // take to mean that both reports were written.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(entries, (std::vector<std::string>{"next:bad", "next:worse", "next:good"}));
  EXPECT_NE(out.find("ERROR quvix::messaging::event_pipe::work()"), std::string::npos) << out;
  EXPECT_NE(out.find("Event handler for type 9 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("handler broke"), std::string::npos) << out;
  EXPECT_NE(out.find("unknown exception"), std::string::npos) << out;
}

TEST(EventPipe, HandlerMaySubscribeItsOwnPipe) {
  auto seen = std::make_shared<Seen>();
  event_pipe pipe;
  // The handler runs on the pipe's worker and subscribes that same pipe; the test passes only if
  // this does not deadlock.
  pipe.subscribe(mt{1}, [&pipe, seen](std::shared_ptr<raw_event>) {
    pipe.subscribe(mt{2}, record(seen, "2"));
  });
  pipe.subscribe(mt{3}, record(seen, "3"));
  pipe.notify(event_of(1));
  pipe.notify(event_of(3));  // a marker: once it is handled, the subscription is made
  ASSERT_EQ(seen->wait_for(1), std::vector<std::string>{"3:"});
  // Notified only after the marker came back, since an event of type 2 sent before the
  // subscription existed would have no handler.
  pipe.notify(event_of(2, "late"));
  EXPECT_EQ(seen->wait_for(2), (std::vector<std::string>{"3:", "2:late"}));
}

TEST(EventPipe, DestructorWaitsForTheHandlerAtHand) {
  auto seen = std::make_shared<Seen>();
  std::atomic<int> finished{0};
  std::mutex gate;
  // The test holds the gate from the start, so the first handler blocks after recording "entered".
  std::unique_lock closed(gate);
  auto pipe = std::make_unique<event_pipe>();
  pipe->subscribe(mt{4}, [&, seen](std::shared_ptr<raw_event>) {
    seen->add("entered");
    std::lock_guard pass(gate);
    ++finished;
  });
  for (int i = 0; i < 10; ++i) pipe->notify(event_of(4));
  // The worker is now stuck inside the first handler, with nine events still queued.
  ASSERT_EQ(seen->wait_for(1).size(), 1u);  // the worker is inside the first handler
  // Reset happens on another thread because the destructor waits for the blocked handler, which
  // needs this thread to open the gate.
  std::thread destroy([&] { pipe.reset(); });
  // The unlock may come before or after the destructor begins, and the checks below hold in both
  // cases.
  closed.unlock();
  destroy.join();
  // Whatever was still queued is dropped, but the handler that had begun has
  // ended before the pipe was gone.
  const int when_destroyed = finished.load();
  EXPECT_GE(when_destroyed, 1);
  // Every handler that recorded "entered" has also counted itself as finished, so none was left
  // half-run.
  EXPECT_EQ(static_cast<int>(seen->wait_for(0).size()), when_destroyed);
}

// ---- The registry ---------------------------------------------------------------
// Registered pipes live as long as the process, so every test uses types of its
// own, also when the tests are repeated in one process.

std::int32_t fresh_type() {
  // Starts above every fixed type in this file (70000 is the largest), and the atomic keeps the
  // values unique across threads.
  static std::atomic<std::int32_t> next{100000};
  return next.fetch_add(1);
}

TEST(Evloop, OffersEachEventToThePipesOfItsType) {
  const auto type = fresh_type(), other = fresh_type();
  auto seen = std::make_shared<Seen>();
  auto first = evloop::register_pipe();
  auto second = evloop::register_pipe();
  auto silent = evloop::register_pipe();
  ASSERT_NE(first, second);
  // Kept in shared storage because the handlers live on in process-lifetime pipes after the test
  // ends.
  auto at_first = std::make_shared<std::shared_ptr<raw_event>>();
  auto at_second = std::make_shared<std::shared_ptr<raw_event>>();
  first->subscribe(mt{type}, [seen, at_first](std::shared_ptr<raw_event> e) {
    *at_first = e;
    seen->add("first");
  });
  second->subscribe(mt{type}, [seen, at_second](std::shared_ptr<raw_event> e) {
    *at_second = e;
    seen->add("second");
  });
  // Subscribed to another type, so it must not add to the two entries.
  silent->subscribe(mt{other}, record(seen, "silent"));

  auto event = event_of(type);
  evloop::notify(event);
  const auto entries = seen->wait_for(2);
  ASSERT_EQ(entries.size(), 2u);
  // The pipes run on separate workers, so their order is compared as a set.
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
            (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(*at_first, event);  // the very same object for every pipe
  EXPECT_EQ(*at_second, event);
}

TEST(Evloop, WithEmptyPipesAnEventIsReleasedAtOnce) {
  // In a process of its own: a pipe that takes every type, made by another
  // test, would keep the event.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the body in a freshly started process, where the registry holds only
  // the two pipes made there.
  EXPECT_EXIT(
      {
        evloop::register_pipe();  // an empty pipe, as every client registers
        evloop::register_pipe();
        auto event = event_of(41);
        std::weak_ptr<raw_event> watch = event;
        evloop::notify(std::move(event));
        std::exit(watch.expired() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// One pipe takes every type, the other only a fresh type.
TEST(Evloop, AllTypePipeGetsEveryTypeAndType65535OnlyReachesIt) {
  const auto type = fresh_type();
  const std::string tag = "t" + std::to_string(type);
  auto seen = std::make_shared<Seen>();
  auto all = evloop::register_pipe();
  auto one = evloop::register_pipe();
  all->subscribe(mt::all, [seen, tag](std::shared_ptr<raw_event> e) {
    // Checks that the payload starts with this test's tag, because the all pipe also receives
    // events sent by other tests in the process.
    if (e->payload.rfind(tag, 0) == 0) seen->add("all:" + e->payload);
  });
  one->subscribe(mt{type}, [seen](std::shared_ptr<raw_event> e) { seen->add("one:" + e->payload); });
  // The 0xFFFF event matches no key of "one", so it reaches only the all pipe.
  evloop::notify(event_of(0xFFFF, tag + "-every"));
  evloop::notify(event_of(type, tag + "-own"));
  auto entries = seen->wait_for(3);
  // Two workers record in any order, so entries are sorted before comparing.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"all:" + tag + "-every", "all:" + tag + "-own",
                                               "one:" + tag + "-own"}));
}

TEST(Evloop, HandlerMayNotifyTheBus) {
  const auto in = fresh_type(), out = fresh_type();
  auto seen = std::make_shared<Seen>();
  auto relay = evloop::register_pipe();
  auto sink = evloop::register_pipe();
  relay->subscribe(mt{in}, [out](std::shared_ptr<raw_event> e) {
    // Notifies the bus from a worker thread while an event is being handled; the sink's entry
    // shows that this neither deadlocks nor gets lost.
    evloop::notify(event_of(out, "via " + e->payload));
  });
  sink->subscribe(mt{out}, record(seen, "sink"));
  evloop::notify(event_of(in, "relay"));
  EXPECT_EQ(seen->wait_for(1), std::vector<std::string>{"sink:via relay"});
}

TEST(Evloop, ManyNotifiersKeepEachOnesOrder) {
  const auto type = fresh_type();
  auto seen = std::make_shared<Seen>();
  auto pipe = evloop::register_pipe();
  pipe->subscribe(mt{type}, [seen](std::shared_ptr<raw_event> e) { seen->add(e->payload); });
  // 4 threads times 250 events makes 1000 payloads of the form "thread/index".
  constexpr int threads = 4, each = 250;
  std::vector<std::thread> notifiers;
  for (int t = 0; t < threads; ++t)
    notifiers.emplace_back([t, type] {
      for (int i = 0; i < each; ++i)
        evloop::notify(event_of(type, std::to_string(t) + "/" + std::to_string(i)));
    });
  for (auto& n : notifiers) n.join();
  const auto entries = seen->wait_for(threads * each);
  ASSERT_EQ(entries.size(), std::size_t{threads * each});
  std::vector<int> next(threads, 0);
  for (const auto& entry : entries) {
    // stoi stops at '/', so it yields the thread number.
    const int t = std::stoi(entry);
    // Each thread's indices must come in 0, 1, 2, … order, however the threads interleave.
    EXPECT_EQ(std::stoi(entry.substr(entry.find('/') + 1)), next[t]++) << entry;
  }
}

}  // namespace
