// Waiting out the Bot API: passing failures are tried again after Backoff's
// pauses and reported once each way; anything else leaves as thrown.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bot/bot_api_wait.hpp"
#include "telegram/tg_exception.hpp"
#include "tests/common/stdout_capture.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string AWAY = "The Telegram Bot API can't be reached; waiting for it";
const std::string BACK = "The Telegram Bot API is reachable again";

std::exception_ptr bad_gateway() { return std::make_exception_ptr(TgBot::TgException("Bad Gateway", 502, true)); }
std::exception_ptr refused() { return std::make_exception_ptr(TgBot::TgException("Connection refused", 0, true)); }
std::exception_ptr too_many(seconds retry_after) {
  return std::make_exception_ptr(
      TgBot::TgException("Too Many Requests: retry after 45", 429, true, milliseconds(retry_after)));
}
std::exception_ptr unauthorized() { return std::make_exception_ptr(TgBot::TgException("Unauthorized", 401)); }
std::exception_ptr conflict() {
  return std::make_exception_ptr(TgBot::TgException("Conflict: terminated by other getUpdates request", 409));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A call that throws its script in order and then returns; the pauses it
// was made to wait, each with what had been written when it began.
struct Script {
  explicit Script(std::vector<std::exception_ptr> script = {}) : failures(script.begin(), script.end()) {}

  std::deque<std::exception_ptr> failures;
  int calls = 0;
  std::vector<milliseconds> pauses;
  std::vector<std::string> written_at_pause;

  void run(const qx_test::StdoutCapture& out) {
    wait_out_bot_api(
        [this] {
          ++calls;
          if (failures.empty()) return;
          const auto next = failures.front();
          failures.pop_front();
          std::rethrow_exception(next);
        },
        [this, &out](milliseconds pause) {
          pauses.push_back(pause);
          written_at_pause.push_back(out.text());
        });
  }
};

TEST(WaitOutBotApi, AnAnswerAtOnceSaysNothing) {
  qx_test::StdoutCapture out;
  Script script;
  script.run(out);
  EXPECT_EQ(script.calls, 1);
  EXPECT_TRUE(script.pauses.empty());
  EXPECT_EQ(out.text(), "");
}

// Away once, with the first failure's words, before the first pause; back
// once, after the answer; between them the pauses grow as Backoff says, a
// longer retry_after counting once.
TEST(WaitOutBotApi, PassingFailuresAreTriedAgainUntilAnAnswer) {
  qx_test::StdoutCapture out;
  Script script({bad_gateway(), refused(), too_many(seconds(45)), bad_gateway(), bad_gateway()});
  script.run(out);
  EXPECT_EQ(script.calls, 6);
  EXPECT_EQ(script.pauses, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(45), seconds(8), seconds(16)}));

  const std::string text = out.text();
  EXPECT_EQ(occurrences(text, AWAY), 1u) << text;
  EXPECT_EQ(occurrences(text, BACK), 1u) << text;
  const auto away = text.find(AWAY);
  EXPECT_NE(text.find(qx_test::BANNER + " ERROR "), std::string::npos) << text;
  EXPECT_LT(text.find(qx_test::BANNER + " ERROR "), away);
  // The block's second line holds the client's text.
  EXPECT_NE(text.find("\n  " + qx_test::RESET + "Bad Gateway", away), std::string::npos) << text;
  EXPECT_EQ(text.find("Connection refused"), std::string::npos) << text;
  ASSERT_FALSE(script.written_at_pause.empty());
  EXPECT_NE(script.written_at_pause.front().find(AWAY), std::string::npos);
  EXPECT_EQ(script.written_at_pause.back().find(BACK), std::string::npos);
  EXPECT_GT(text.find(BACK), away);
}

// Each outage is reported on its own, and its pauses start again at 1 s.
TEST(WaitOutBotApi, ALaterOutageIsReportedAndPacedAfresh) {
  qx_test::StdoutCapture out;
  Script first({bad_gateway(), bad_gateway(), bad_gateway()});
  first.run(out);
  Script second({refused()});
  second.run(out);
  EXPECT_EQ(second.pauses, std::vector<milliseconds>{seconds(1)});
  EXPECT_EQ(occurrences(out.text(), AWAY), 2u);
  EXPECT_EQ(occurrences(out.text(), BACK), 2u);
  EXPECT_NE(out.text().find("Connection refused", out.text().rfind(AWAY)), std::string::npos);
}

struct EndCase {
  std::string name;
  std::vector<std::exception_ptr> script;  // the last one is the end
  std::string what;
  bool away;  // passing failures came first
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class WaitOutBotApiEnd : public testing::TestWithParam<EndCase> {};

// A refusal that will not pass, or an exception that is no Bot API failure,
// leaves at once as it was thrown; an outage before it says only that the
// Bot API went away.
TEST_P(WaitOutBotApiEnd, LeavesAsThrown) {
  const auto& c = GetParam();
  qx_test::StdoutCapture out;
  Script script(c.script);
  try {
    script.run(out);
    FAIL() << "returned";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), c.what);
  }
  EXPECT_EQ(script.calls, static_cast<int>(c.script.size()));
  EXPECT_EQ(script.pauses.size(), c.script.size() - 1);
  EXPECT_EQ(occurrences(out.text(), AWAY), c.away ? 1u : 0u) << out.text();
  EXPECT_EQ(occurrences(out.text(), BACK), 0u) << out.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitOutBotApiEnd,
    testing::Values(EndCase{"Unauthorized", {unauthorized()}, "Unauthorized", false},
                    EndCase{"ConflictAfterAnOutage",
                            {bad_gateway(), refused(), conflict()},
                            "Conflict: terminated by other getUpdates request",
                            true},
                    EndCase{"NoBotApiFailure",
                            {bad_gateway(), std::make_exception_ptr(std::runtime_error("popen() failed!"))},
                            "popen() failed!",
                            true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
