// The pause between the tries of a Bot API request that failed for a
// passing reason (no answer, a time-out, a 5xx, a 429): 1 s, doubling with
// each failure in a row up to 30 s, so that an outage of hours costs a try
// every half minute and a blip of a second costs a second; a retry_after the
// Bot API asked for counts when it is longer. reset() after a success.
// Used by the long poll, start-up's requests and the chats' send queues.
#pragma once

#include <algorithm>
#include <chrono>

class Backoff {
 public:
  static constexpr std::chrono::milliseconds FIRST{std::chrono::seconds(1)};
  static constexpr std::chrono::milliseconds LONGEST{std::chrono::seconds(30)};

  // The pause before the next try, after one more failure.
  std::chrono::milliseconds next(std::chrono::milliseconds retry_after = {}) {
    const auto pause = std::max(current_, retry_after);
    current_ = std::min(current_ * 2, LONGEST);
    return pause;
  }

  void reset() { current_ = FIRST; }

  // True while no failure has come since the last reset.
  bool fresh() const { return current_ == FIRST; }

 private:
  std::chrono::milliseconds current_ = FIRST;
};
