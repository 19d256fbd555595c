// Riding out a Bot API that is away for a while. Start-up's getMe and
// deleteWebhook and every getUpdates of the long poll run through
// wait_out_bot_api: a failure that may pass (no answer, a time-out, a 5xx,
// a 429) is tried again after a growing pause (Backoff) for as long as it
// takes, so that an outage of Telegram, or of the network in between, is
// not a process end and a restart loop. The operator reads one error block
// when the Bot API goes away and one line when it is back, not one per try.
// A refusal that will not pass (a wrong token, a webhook in the way, any
// other 4xx) leaves as thrown: the caller ends the process as before.
#pragma once

#include <chrono>
#include <functional>

// How to wait between tries; tests pass one that records the pauses.
using BotApiPause = std::function<void(std::chrono::milliseconds)>;

void sleep_pause(std::chrono::milliseconds pause);

// Runs `call` until it returns. Each try is the whole call, the client's own
// retries included, so `call` must be safe to run again after a failure.
// Throws what `call` throws, but for TgBot::TgException that may pass.
void wait_out_bot_api(const std::function<void()>& call, const BotApiPause& pause = sleep_pause);
