// A core that stops reading while it goes on sending, through the running
// service: it floods server handshakes, each of which the connector answers
// with a ready message that can never be written. The connector ends each
// such connection and connects again, and the service's memory stays flat.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bot_fixture.hpp"
#include "fake_core.hpp"
#include "heap_in_use.hpp"

namespace qx_e2e {
namespace {

using qx_test::FakeCore;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class BackedUpCore : public BotTest {
 protected:
  FakeCore core{[] {
    FakeCore::Options options;
    options.read_nothing = true;
    return options;
  }()};

  // Once the core has accepted `n` WebSocket connections.
  bool wait_connections(std::size_t n) {
    return core.wait_for([n](const FakeCore::State& s) { return s.upgraded() >= n; }, std::chrono::seconds(60));
  }
};

TEST_F(BackedUpCore, HandshakeFloodKeepsMemoryFlatAndTheConnectorReconnects) {
  core.set_script({FakeCore::Action::repeat(qx_test::wire::handshake({"3", "core", "26.02.20.1006", " ", " "}),
                                            std::chrono::milliseconds(0))});
  ConfigRoot::write("chatlist.json", "[501]");
  ConfigRoot::write("cores.json", R"([{"host":"localhost","port":)" + std::to_string(core.port()) + "}]");
  start();

  // Once two connections have ended, every allocation that a connection's
  // life makes has been made; then three more like them.
  ASSERT_TRUE(wait_connections(3)) << bot->count("reported verion") << " handshakes answered\n"
                                   << bot->output().substr(0, 4000);
  [[maybe_unused]] const long before = resident_kib(bot->pid());
  ASSERT_TRUE(wait_connections(6)) << bot->count("reported verion") << " handshakes answered";
  [[maybe_unused]] const long after = resident_kib(bot->pid());
  // A sanitizer's allocator keeps freed blocks back for a while and adds
  // shadow memory: there the resident size says little about the service's own.
#ifndef QX_TEST_SANITIZER_HEAP
  EXPECT_LT(after - before, 2 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
#endif

  EXPECT_GE(bot->count("ERROR quvix::ipn::WebSocketClient::on_send()"), 5u);
  EXPECT_GE(bot->count("IPN Client zorvo is disconnected from localhost:" + std::to_string(core.port())), 5u);
  EXPECT_FALSE(bot->wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace qx_e2e
