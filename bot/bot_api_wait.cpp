// Waiting out Bot API outages; see bot_api_wait.hpp.
#include "bot/bot_api_wait.hpp"

#include <string>
#include <thread>

#include "bot/backoff.hpp"
#include "common/console.hpp"
#include "telegram/tg_exception.hpp"

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

void wait_out_bot_api(const std::function<void()>& call, const BotApiPause& pause) {
  Backoff backoff;
  for (;;) {
    try {
      call();
      if (!backoff.fresh()) quvix::console::log("The Telegram Bot API is reachable again");
      return;
    } catch (const TgBot::TgException& e) {
      if (!e.passing()) throw;
      // The text is the client's, so the token is already masked in it.
      if (backoff.fresh())
        quvix::console::error(std::string("The Telegram Bot API can't be reached; waiting for it\r") + e.what(),
                              "ERROR");
      pause(backoff.next(e.retryAfter()));
    }
  }
}
