// The texts an IPN server (a core) sends, decoded the way the client reads
// them: "@" messages by topic into their typed events, "#" messages into
// system messages. The same texts are what a stand-in core must send.
#include <gtest/gtest.h>

#include "ipn/journal_event.hpp"
#include "ipn/messaging_raw_event.hpp"
#include "ipn/protocol_events.hpp"
#include "thrown.hpp"

namespace {

using namespace quvix::ipn;

// One line saying what the client learns from a received text.
std::string decode(const std::string& text) {
  // A "#" text is read as a system message with "core-a" as the second argument; the line shows
  // its type, both heads and its payload.
  if (!text.empty() && text[0] == '#') {
    const quvix::messaging::raw_event e(text, "core-a");
    return "system " + std::to_string(static_cast<int>(e.type)) + " [" + e.head1 + "] [" + e.head2 +
           "] [" + e.payload + "]";
  }
  // Any other text goes through RawEvent, whose constructor throws unless the text begins with
  // "@".
  auto raw = std::make_shared<RawEvent>(text);
  switch (raw->topic) {
    case 1: {
      const ev::IPN_Handshake h(raw);
      return "handshake " + std::to_string(h.application) + " [" + h.instance + "] [" + h.version + "]";
    }
    case 2:
      // Ready ignores its payload; the event is built only to show it reads without error.
      ev::IPN_Ready{raw};
      return "ready";
    case 5:
      return "unit " + std::to_string(ev::IPN_UnitID(raw).value);
    case 6:
      return "device [" + ev::IPN_DeviceName(raw).value + "]";
    case 7:
      return "os [" + ev::IPN_OSName(raw).value + "]";
    case 8:
      return "comment [" + ev::IPN_Comment(raw).value + "]";
    // The journal topic can be a case label because it is a compile-time constant.
    case quvix::journal::IPN_BroadcastJournalEvent::topic:
      return "journal [" + quvix::journal::IPN_BroadcastJournalEvent(raw).value + "]";
    // A topic with no typed event here is shown raw, as the client would queue it.
    default:
      return "queued " + std::to_string(raw->topic) + " [" + raw->payload + "]";
  }
}

struct ServerCase {
  const char* name;
  std::string wire;
  // Empty when thrown is set, since decoded is then never assigned.
  std::string decoded;  // when thrown is none
  qx_test::Thrown thrown;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class ServerMessage : public testing::TestWithParam<ServerCase> {};

TEST_P(ServerMessage, DecodesAsTheClientReadsIt) {
  const auto& c = GetParam();
  std::string decoded;
  // A throw leaves decoded empty, which is why the failing cases expect "".
  EXPECT_EQ(qx_test::thrown_by([&] { decoded = decode(c.wire); }), c.thrown);
  EXPECT_EQ(decoded, c.decoded);
}

const std::string RECORD = R"(["2026-02-20T10:06:11Z",1,"core-a","13","a","b","c","d","Door opened"])";

// Each case is one wire text and its decoded line or error. The system message
// "#41,host,user,session" splits into type 41, two heads and a payload. "@4" has no typed event
// and is shown as queued. A short "#" text fails in messaging::raw_event and a handshake with 2
// items fails in the handshake constructor, while a non-numeric unit value or system type throws
// invalid_argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerMessage,
    testing::Values(
        ServerCase{"Handshake", "@1\x1C" "1\x1F" "core-a\x1F" "25.11.03.0815\x1F \x1F ",
                   "handshake 1 [core-a] [25.11.03.0815]", qx_test::none()},
        ServerCase{"Ready", "@2\x1C", "ready", qx_test::none()},
        ServerCase{"UnitId", "@5\x1C" "17", "unit 17", qx_test::none()},
        ServerCase{"DeviceName", "@6\x1Crack-7", "device [rack-7]", qx_test::none()},
        ServerCase{"OSName", "@7\x1CLinux 6.1", "os [Linux 6.1]", qx_test::none()},
        ServerCase{"Comment", "@8\x1CLobby core", "comment [Lobby core]", qx_test::none()},
        ServerCase{"JournalRecord", "@44911\x1C" + RECORD, "journal [" + RECORD + "]", qx_test::none()},
        ServerCase{"OtherTopic", "@4\x1Cx", "queued 4 [x]", qx_test::none()},
        ServerCase{"SystemMessage", "#41\x1Chost\x1Cuser\x1Csession", "system 41 [host] [user] [session]",
                   qx_test::none()},
        ServerCase{"UnitIdNotANumber", "@5\x1Cunits", "", qx_test::invalid_argument()},
        ServerCase{"NoTopicSeparator", "@5", "",
                   qx_test::quvix_exception("Corrupted message\r@5\rEmpty message topic\r@5",
                                            "quvix::ipn::RawEvent::constructor")},
        ServerCase{"ShortHandshake", "@1\x1C" "1\x1F" "core-a", "",
                   qx_test::quvix_exception("Incomplete handshake: 2 of 5 items\r1\x1F" "core-a",
                                            "quvix::ipn::ev::IPN_Handshake::constructor")},
        ServerCase{"SystemMessageTooShort", "#41\x1Chost", "",
                   qx_test::quvix_exception("Invalid message format\r#41\x1Chost",
                                            "quvix::messaging::raw_event::constructor")},
        ServerCase{"SystemMessageTypeNotANumber", "#x\x1C\x1C\x1C", "", qx_test::invalid_argument()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
