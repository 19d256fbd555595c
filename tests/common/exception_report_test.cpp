/*
 * Checks quvix::exception, a runtime_error that also carries a stack trace and an original
 * message, and the report that quvix::console::exception writes for it. Reports are captured from
 * standard output, timestamps are masked, and the result is compared byte for byte.
 */
#include "common/exception.hpp"

#include <gtest/gtest.h>

#include "stdout_capture.hpp"

namespace {

using qx_test::BANNER;
using qx_test::RESET;
using qx_test::StdoutCapture;
using qx_test::WHITE;
const std::string R = RESET;

TEST(Exception, CarriesMessageAndThrowerFirstInTrace) {
  try {
    throw quvix::exception("bad message", "quvix::ipn::RawEvent::RawEvent()");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad message");
    // The throw is caught as runtime_error; the reference cast recovers the extra fields and would
    // throw bad_cast if the object were of another type.
    const auto& ex = dynamic_cast<const quvix::exception&>(e);
    EXPECT_EQ(ex.stacktrace, std::vector<std::string>{"quvix::ipn::RawEvent::RawEvent()"});
    EXPECT_TRUE(ex.original_message.empty());
  }
  // An empty thrower name adds no entry to the trace.
  EXPECT_TRUE(quvix::exception("m", "").stacktrace.empty());
}

struct ReportCase {
  const char* name;
  std::string message;
  std::string where;
  std::vector<std::string> appended;
  std::string original;
  std::string context;
  std::string expected;
  friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

class ExceptionReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ExceptionReport, WritesWholeReport) {
  const auto& c = GetParam();
  quvix::exception ex(c.message, c.where);
  // Names pushed after construction follow the thrower's name in the trace.
  for (const auto& name : c.appended) ex.stacktrace.push_back(name);
  ex.original_message = c.original;
  StdoutCapture out;
  quvix::console::exception(ex, c.context);
  EXPECT_EQ(qx_test::mask_timestamps(out.text()), c.expected);
}

// In these cases a context shows as "in ctx" before the time, and the ORIGINAL MESSAGE section
// appears only when that text is set. The STACKTRACE heading is written even with no entries, and
// the message is split at carriage returns and wrapped at indent 2.
const std::string banner = "\n " + BANNER + " UNHANDLED EXCEPTION " + R;

INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionReport,
    testing::Values(
        ReportCase{"ParsedMessageOnNetworkThread", "Malformed message\r@12x", "quvix::ipn::RawEvent::RawEvent()",
                   {"quvix::ipn::WebSocketClient::ioc_thread()"}, "", "",
                   banner + " on <TS>:\n" + "  " + WHITE + "Malformed message" + R + "\n  " + WHITE + "@12x" +
                       R + "\n" + "\n " + R + "STACKTRACE:" + R + "\n" + "  " + R +
                       "quvix::ipn::RawEvent::RawEvent()" + R + "\n" + "  " + R +
                       "quvix::ipn::WebSocketClient::ioc_thread()" + R + "\n" + "\n"},
        ReportCase{"EmptyTraceContextAndOriginalMessage", "boom", "", {}, "first cause", "ctx",
                   banner + " in ctx on <TS>:\n" + "  " + WHITE + "boom" + R + "\n" + "\n " + R +
                       "ORIGINAL MESSAGE:" + R + "\n" + "  " + R + "first cause" + R + "\n" + "\n " + R +
                       "STACKTRACE:" + R + "\n" + "\n"},
        ReportCase{"LongMessageWrapsWithIndentTwo", std::string(90, 'm') + " " + std::string(10, 'n'), "f()", {}, "", "",
                   banner + " on <TS>:\n" + "  " + WHITE + std::string(90, 'm') + " \n  " + std::string(10, 'n') + R +
                       "\n" + "\n " + R + "STACKTRACE:" + R + "\n" + "  " + R + "f()" + R + "\n" + "\n"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

}  // namespace
