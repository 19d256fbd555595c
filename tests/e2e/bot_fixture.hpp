// The fixture of the end-to-end tests: a fresh configuration root, the fake
// Bot API, the real binary, and what each chat has received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bot/texts.hpp"
#include "bot_process.hpp"
#include "fake_bot_api.hpp"

namespace qx_e2e {

// What one chat was sent, in order: texts as they are, stickers as
// "sticker:" + the file identifier.
std::vector<std::string> deliveries(const std::vector<qx_test::FakeCall>& calls, std::int64_t chat);
// True once a getUpdates with an offset above the update has been asked:
// its handler has finished (every answer it sent has been answered).
bool confirmed(const std::vector<qx_test::FakeCall>& calls, std::int64_t update_id);
std::optional<std::int64_t> int_param(const nlohmann::json& params, const std::string& name);

inline std::string sticker(const std::string& file_id) { return "sticker:" + file_id; }
inline const std::string PASSWORD_REQUEST_TEXT = "Please, tell me the password to start conversation";

class BotTest : public testing::Test {
 protected:
  const std::string password = "open-sesame 42";
  const qx_test::FakeChat ann = qx_test::FakeChat(501, "Ann", "ann");
  const qx_test::FakeChat bob = qx_test::FakeChat(502, "Bob", "bob");
  const qx_test::FakeChat carl = qx_test::FakeChat(503, "Carl", "carl");

  qx_test::FakeBotApi api;
  std::unique_ptr<BotProcess> bot;

  void SetUp() override { ConfigRoot::reset(); }
  // Whatever a test did, neither the token nor the password was printed.
  void TearDown() override;

  std::filesystem::path sudo_log() const { return ConfigRoot::root() / "sudo.log"; }

  // Writes the configuration for the fake Bot API and starts the binary;
  // returns once its first long poll is under way.
  void start(std::optional<bool> enabled = true, std::vector<std::string> extra_environment = {},
             std::vector<std::string> launcher = {});

  // Sends a message and waits until the bot has handled it.
  std::int64_t say(const qx_test::FakeChat& chat, const std::string& text);
  std::int64_t send_sticker(const qx_test::FakeChat& chat);
  void wait_handled(std::int64_t update_id);

  // What the chat received since the last call for it.
  std::vector<std::string> take(const qx_test::FakeChat& chat);
  // The same, once `count` deliveries have come, or a deadline has passed:
  // answers go out through the chat's paced send queue, after the handler.
  std::vector<std::string> take(const qx_test::FakeChat& chat, std::size_t count);
  // Waits until the chat received `count` more deliveries than were taken.
  bool wait_deliveries(const qx_test::FakeChat& chat, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Admits the chat with the password and takes the admission's deliveries.
  void admit(const qx_test::FakeChat& chat);

 private:
  std::map<std::int64_t, std::size_t> taken_;
};

}  // namespace qx_e2e
