// Runs a handful of blocking jobs at the same time and returns once all of
// them have returned: `broadcast` sends one message to several chats this way,
// so that each chat waits for one round trip to Telegram rather than for the
// round trips of every chat before it.
//
// The first job runs on the calling thread, the others on a few worker
// threads shared by the whole process (created when first needed, then kept,
// asleep while there is nothing to do). The caller also takes up its own jobs
// that no worker has started yet, so every job runs even when no worker can
// be created. Jobs must not throw.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace concurrent_jobs {

namespace detail {

class Pool {
 public:
  static Pool& instance() {
    // Never destroyed: its detached workers may still be waiting at exit.
    static Pool* pool = new Pool;
    return *pool;
  }

  void run_all(std::vector<std::function<void()>>& jobs) {
    if (jobs.empty()) return;
    Batch batch;
    batch.pending = jobs.size();
    {
      std::unique_lock lock(mtx_);
      for (std::size_t i = 1; i < jobs.size(); ++i) queue_.push_back({&jobs[i], &batch});
      grow(lock);
    }
    for (std::size_t i = 1; i < jobs.size(); ++i) wake_.notify_one();
    jobs[0]();
    std::unique_lock lock(mtx_);
    finish(batch);
    // Whatever of this batch no worker has started yet runs here.
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->batch != &batch) {
        ++it;
        continue;
      }
      std::function<void()>* job = it->job;
      queue_.erase(it);
      lock.unlock();
      (*job)();
      lock.lock();
      finish(batch);
      it = queue_.begin();
    }
    batch.done.wait(lock, [&] { return batch.pending == 0; });
  }

 private:
  // More chats than this share the workers (and the caller).
  static constexpr std::size_t MAX_WORKERS = 8;

  struct Batch {
    std::size_t pending = 0;       // guarded by mtx_
    std::condition_variable done;  // waited on with mtx_
  };
  struct Task {
    std::function<void()>* job;
    Batch* batch;
  };

  Pool() = default;

  // With mtx_ held: enough workers for the queued jobs, as far as the
  // limit and the system allow.
  void grow(std::unique_lock<std::mutex>&) {
    while (idle_ < queue_.size() && workers_ < MAX_WORKERS) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        return;  // no thread now: the caller runs the jobs itself
      }
      ++workers_;
      ++idle_;
    }
  }

  // With mtx_ held. The caller of run_all cannot leave before the count is
  // 0 and it holds mtx_ again, so `batch` is not touched after it has gone.
  static void finish(Batch& batch) {
    if (--batch.pending == 0) batch.done.notify_all();
  }

  void work() {
    std::unique_lock lock(mtx_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      const Task task = queue_.front();
      queue_.pop_front();
      --idle_;
      lock.unlock();
      (*task.job)();
      lock.lock();
      ++idle_;
      finish(*task.batch);
    }
  }

  std::mutex mtx_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace detail

// Runs every job, at the same time as far as the workers allow, and returns
// once all have returned.
inline void run_all(std::vector<std::function<void()>>& jobs) { detail::Pool::instance().run_all(jobs); }

}  // namespace concurrent_jobs
