/*
 * Reads the calls recorded by the fake Bot API, and builds the BotTest steps on top of them.
 * deliveries lists what one chat received, and confirmed tells when a later getUpdates offset
 * acknowledged an update. say, take and admit combine sending, waiting and collecting. take keeps
 * a per-chat count in taken_, so each call returns only what arrived since the previous one, and
 * wait_deliveries measures from that same count.
 */
#include "bot_fixture.hpp"

namespace qx_e2e {

// Accepts a JSON integer or a decimal string. An absent key or a string stoll rejects gives
// nullopt: "501" gives 501, "abc" gives nullopt.
std::optional<std::int64_t> int_param(const nlohmann::json& params, const std::string& name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::vector<std::string> deliveries(const std::vector<qx_test::FakeCall>& calls, std::int64_t chat) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    // Only calls the fake answered with 200 count. An absent chat_id is nullopt, which never
    // equals chat.
    if (call.status != 200 || int_param(call.params, "chat_id") != chat) continue;
    if (call.method == "sendMessage") out.push_back(call.params.value("text", ""));
    if (call.method == "sendSticker") out.push_back(sticker(call.params.value("sticker", "")));
  }
  return out;
}

bool confirmed(const std::vector<qx_test::FakeCall>& calls, std::int64_t update_id) {
  for (const auto& call : calls)
    if (call.method == "getUpdates" && int_param(call.params, "offset").value_or(0) > update_id) return true;
  return false;
}

void BotTest::TearDown() {
  if (!bot) return;
  // The process is killed and waited for, so errors() holds everything it wrote before the checks
  // run.
  bot->kill();
  bot->wait_exit();
  EXPECT_EQ(bot->errors().find("Sanitizer"), std::string::npos) << bot->errors();
  EXPECT_EQ(bot->errors().find("runtime error:"), std::string::npos) << bot->errors();
  for (const auto& stream : {bot->output(), bot->errors()}) {
    EXPECT_EQ(stream.find(api.token()), std::string::npos) << "the token was printed";
    EXPECT_EQ(stream.find(password), std::string::npos) << "the password was printed";
  }
}

void BotTest::start(std::optional<bool> enabled, std::vector<std::string> extra_environment,
                    std::vector<std::string> launcher) {
  ConfigRoot::write_configuration(api.token(), password, api.base_url(), enabled);
  bot = std::make_unique<BotProcess>(std::vector<std::string>{"run"}, sudo_log(), std::move(extra_environment),
                                     std::move(launcher));
  ASSERT_TRUE(bot->wait_for_output("Long poll started")) << bot->output();
}

void BotTest::wait_handled(std::int64_t update_id) {
  ASSERT_TRUE(api.wait_for([&](const auto& calls) { return confirmed(calls, update_id); }, std::chrono::seconds(30)))
      << "update " << update_id << " not handled\n"
      << bot->output();
}

std::int64_t BotTest::say(const qx_test::FakeChat& chat, const std::string& text) {
  const auto id = api.push_text_message(chat, text);
  wait_handled(id);
  return id;
}

std::int64_t BotTest::send_sticker(const qx_test::FakeChat& chat) {
  const auto id = api.push_sticker_message(chat);
  wait_handled(id);
  return id;
}

std::vector<std::string> BotTest::take(const qx_test::FakeChat& chat) {
  auto all = deliveries(api.calls(), chat.id);
  auto& taken = taken_[chat.id];
  // min keeps the start inside the list, so if fewer deliveries are recorded than were taken the
  // result is empty. Example: with 2 taken and 5 recorded, the last 3 are returned and taken
  // becomes 5.
  std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(taken, all.size())), all.end());
  taken = all.size();
  return fresh;
}

std::vector<std::string> BotTest::take(const qx_test::FakeChat& chat, std::size_t count) {
  wait_deliveries(chat, count, std::chrono::seconds(30));
  return take(chat);
}

bool BotTest::wait_deliveries(const qx_test::FakeChat& chat, std::size_t count, std::chrono::milliseconds timeout) {
  // The target counts from what was already taken, so waiting for 1 after taking 3 waits for a
  // fourth delivery.
  const std::size_t want = taken_[chat.id] + count;
  return api.wait_for([&](const auto& calls) { return deliveries(calls, chat.id).size() >= want; }, timeout);
}

void BotTest::admit(const qx_test::FakeChat& chat) {
  say(chat, password);
  // Admission sends three things in this order: the sticker, the granted text, and the join notice
  // for the chat's username.
  ASSERT_EQ(take(chat, 3), (std::vector<std::string>{sticker(access_granted_sticker), "Access granted",
                                                  chat.username + " joined us"}));
}

}  // namespace qx_e2e
