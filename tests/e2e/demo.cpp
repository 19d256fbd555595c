// The local demo: the real qx-zorvo against a fake Telegram Bot API and a fake
// core, both on loopback over TLS. Two chats are admitted by password, the
// relay is enabled, the core is registered and its journal records are
// relayed; everything the chats receive is printed as it arrives.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bot/texts.hpp"
#include "bot_fixture.hpp"
#include "bot_process.hpp"
#include "fake_bot_api.hpp"
#include "fake_core.hpp"
#include "cert_paths.hpp"

namespace {

using namespace std::chrono_literals;
using qx_e2e::BotProcess;
using qx_e2e::ConfigRoot;
using qx_test::FakeChat;
using qx_test::FakeCore;

// Maps each chat id to the name printed for it; print_deliveries reads it with operator[], so an
// id not in the map prints an empty name.
std::map<std::int64_t, std::string> chat_names;

// Gives the three stickers the bot sends a readable label; any other file id is printed as it is.
std::string sticker_name(const std::string& file_id) {
  if (file_id == password_request_sticker) return "password request";
  if (file_id == access_granted_sticker) return "access granted";
  if (file_id == known_chat_sticker) return "known chat";
  return file_id;
}

// Prints the deliveries not printed yet; returns how many there are in all.
std::size_t print_deliveries(const qx_test::FakeBotApi& api, std::size_t printed) {
  // Only calls answered with 200 for sendMessage or sendSticker count as deliveries. The first
  // `printed` of them are skipped, so calling again with the returned total prints only the new
  // ones: with 5 deliveries and printed 3, it prints the 4th and 5th and returns 5.
  const auto calls = api.calls();
  std::size_t seen = 0;
  for (const auto& call : calls) {
    if (call.status != 200 || (call.method != "sendMessage" && call.method != "sendSticker")) continue;
    if (seen++ < printed) continue;
    const auto chat = qx_e2e::int_param(call.params, "chat_id").value_or(0);
    std::string what = call.method == "sendSticker"
                           ? "[sticker: " + sticker_name(call.params.value("sticker", "")) + "]"
                           : call.params.value("text", "");
    const std::string prefix = "  " + chat_names[chat] + " receives: ";
    // Indents each line after the first by the prefix width, so multi-line texts line up under the
    // first line; the search resumes after the inserted spaces, which hold no newline.
    for (std::size_t at = what.find('\n'); at != std::string::npos; at = what.find('\n', at + 1))
      what.insert(at + 1, std::string(prefix.size(), ' '));
    std::cout << prefix << what << '\n';
  }
  std::cout.flush();
  return seen;
}

// Waits for `expect` more deliveries and prints them.
bool receive(const qx_test::FakeBotApi& api, std::size_t& printed, std::size_t expect) {
  // The count covers deliveries to every chat. On timeout wait_for gives false, but whatever did
  // arrive is still printed below.
  const bool ok = api.wait_for(
      [&](const auto& calls) {
        std::size_t n = 0;
        for (const auto& c : calls)
          if (c.status == 200 && (c.method == "sendMessage" || c.method == "sendSticker")) ++n;
        return n >= printed + expect;
      },
      20s);
  printed = print_deliveries(api, printed);
  return ok;
}

// Sends `text` as `chat`, then waits for `expect` more deliveries in all chats together.
bool step(qx_test::FakeBotApi& api, const FakeChat& chat, const std::string& text, std::size_t& printed,
          std::size_t expect) {
  std::cout << "\n" << chat_names[chat.id] << " sends: " << text << '\n';
  api.push_text_message(chat, text);
  return receive(api, printed, expect);
}

}  // namespace

int main() {
  ::setenv("SSL_CERT_FILE", qx_test::CA_CERT, 0);  // the service under test trusts the fakes
  const std::string password = "demo-password";
  qx_test::FakeBotApi api;
  FakeCore core;
  core.set_script({FakeCore::Action::text(qx_test::wire::handshake({"3", "core-a", "26.02.20.1006", " ", " "})),
                   FakeCore::Action::text(qx_test::wire::ready()),
                   FakeCore::Action::text(qx_test::wire::unit_id("17"))});

  ConfigRoot::reset();
  // With no switch value the key is left out; the demo switches the relay on later with /enable.
  ConfigRoot::write_configuration(api.token(), password, api.base_url(), std::nullopt);
  std::cout << "qx-zorvo demo: fake Bot API at " << api.base_url() << ", fake core at localhost:" << core.port()
            << "\nconfiguration root " << ConfigRoot::root().string() << "\n";

  BotProcess bot({"run"}, ConfigRoot::root() / "sudo.log");
  // The bot counts as running only once it prints this line; otherwise its output is shown and the
  // demo ends with 1.
  if (!bot.wait_for_output("Long poll started", 20s)) {
    std::cerr << "qx-zorvo did not start:\n" << bot.output();
    return 1;
  }
  std::cout << "qx-zorvo is running as @" << api.bot_username() << "\n";

  const FakeChat ann(1001, "Ann", "ann");
  const FakeChat bob(1002, "Bob", "bob");
  chat_names = {{ann.id, "ann"}, {bob.id, "bob"}};
  std::size_t printed = 0;
  // Expected counts per step: the password request is a sticker and a text (2), the greeting (1),
  // access granted to ann (3), bob's three plus "bob joined us" to ann (4), then /enable and
  // /register each announced to both chats (2). The && chain stops at the first step that times
  // out.
  bool ok = step(api, ann, "hello", printed, 2) && step(api, ann, "/start", printed, 1) &&
            step(api, ann, password, printed, 3) && step(api, bob, password, printed, 4) &&
            step(api, ann, "/enable", printed, 2) &&
            step(api, ann, "/register localhost " + std::to_string(core.port()), printed, 2);
  if (ok) {
    // Waits until the core has at least one open connection and has received at least two messages
    // before pushing records.
    ok = core.wait_for([](const FakeCore::State& s) { return s.open() >= 1 && s.received.size() >= 2; }, 20s);
    std::cout << "\nthe core's connector is connected; the core sends two journal records (codes 12 and 13)\n";
    const auto record = [](const std::string& code, const std::string& text) {
      return nlohmann::json::array({1, "2026-02-20 10:06:11", "storage", code, "", "", "", "", text}).dump();
    };
    core.push(qx_test::wire::journal(record("12", "Backup finished")));
    core.push(qx_test::wire::journal(record("13", "Disk {+/var+} is full [=used|97%=]")));
    ok = ok && receive(api, printed, 2);
    ok = ok && step(api, bob, "/list", printed, 1);
  }
  std::cout << (ok ? "\ndemo complete" : "\ndemo failed; qx-zorvo's output:\n" + bot.output()) << '\n';
  // Killed, then waited on, before main returns.
  bot.kill();
  bot.wait_exit();
  return ok ? 0 : 1;
}
