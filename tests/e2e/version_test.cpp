// The one version text of the binary: the build switch, the banner and the
// IPN handshake carry the same text, also after a partial rebuild (which the
// CI's rebuild check drives with a later SOURCE_DATE_EPOCH).
#include <gtest/gtest.h>

#include <regex>

#include "bot_fixture.hpp"
#include "fake_core.hpp"

namespace qx_e2e {
namespace {

using qx_test::FakeCore;
namespace wire = qx_test::wire;

const std::regex VERSION_TEXT(R"(\d\d\.\d\d\.\d\d\.\d{4})");

std::string build_switch_text() {
  ConfigRoot::reset();
  BotProcess bot({"-b"});
  EXPECT_EQ(bot.wait_exit(), 0);
  auto out = bot.output();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The banner ahead of the options when the command word is missing.
std::string banner_text() {
  ConfigRoot::reset();
  BotProcess bot({});
  EXPECT_EQ(bot.wait_exit(), 1);
  std::smatch found;
  const auto out = bot.output();
  EXPECT_TRUE(std::regex_search(out, found, std::regex(R"(\* QX-ZORVO version (\S+) +\*\n)"))) << out;
  return found.size() > 1 ? found[1].str() : "";
}

class OneVersion : public BotTest {
 protected:
  FakeCore core;

  // Item 2 of the first message the connector sends: its handshake.
  std::string handshake_text() {
    core.set_script({FakeCore::Action::text(wire::handshake({"3", "core-a", "26.02.20.1006", " ", " "})),
                     FakeCore::Action::text(wire::ready())});
    ConfigRoot::write("cores.json", R"([{"host":"localhost","port":)" + std::to_string(core.port()) + "}]");
    start();
    EXPECT_TRUE(core.wait_for([](const FakeCore::State& s) { return !s.received.empty(); },
                              std::chrono::seconds(20)))
        << bot->output();
    const auto texts = core.texts();
    if (texts.empty()) return "";
    const std::string prefix = "@1\x1C";
    EXPECT_TRUE(texts[0].starts_with(prefix)) << texts[0];
    std::vector<std::string> items;
    std::string rest = texts[0].substr(prefix.size());
    for (std::size_t at; (at = rest.find('\x1F')) != std::string::npos; rest.erase(0, at + 1))
      items.push_back(rest.substr(0, at));
    items.push_back(rest);
    EXPECT_GE(items.size(), 3u) << texts[0];
    return items.size() >= 3 ? items[2] : "";
  }
};

TEST_F(OneVersion, BuildSwitchBannerAndHandshakeAgree) {
  const auto from_switch = build_switch_text();
  EXPECT_TRUE(std::regex_match(from_switch, VERSION_TEXT)) << from_switch;
  EXPECT_EQ(banner_text(), from_switch);
  ConfigRoot::reset();
  EXPECT_EQ(handshake_text(), from_switch);
}

}  // namespace
}  // namespace qx_e2e
