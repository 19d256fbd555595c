/*
 * Checks the console writers by capturing standard output with StdoutCapture and comparing the
 * exact bytes, escape sequences included. style writes a list of SGR codes, and bounded_print
 * word-wraps a text at a byte width after an indent. println, print, log and error wrap at 96
 * bytes in the same way. Timestamps are replaced by <TS> through mask_timestamps so whole lines
 * can be compared, and the last test runs three threads against the shared output to show that
 * lines and error blocks never interleave.
 */
#include "common/console.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "stdout_capture.hpp"

namespace {

using namespace std::chrono;
using namespace quvix::console;
using qx_test::BANNER;
using qx_test::RESET;
using qx_test::StdoutCapture;
using qx_test::WHITE;

struct StyleCase {
  std::vector<std::string> styles;
  std::string expected;
  friend void PrintTo(const StyleCase& c, std::ostream* os) { *os << testing::PrintToString(c.styles); }
};

class StyleSequence : public testing::TestWithParam<StyleCase> {};

TEST_P(StyleSequence, WritesEscapeBracketCodesM) {
  StdoutCapture out;
  style(GetParam().styles);
  EXPECT_EQ(out.text(), GetParam().expected);
}

// Codes are joined by semicolons between ESC [ and m; an empty list writes the reset code 0, while
// a list holding one empty string writes ESC [ m.
INSTANTIATE_TEST_SUITE_P(
    Lists, StyleSequence,
    testing::Values(StyleCase{{}, "\x1b[0m"}, StyleCase{{BG_RED, FG_BRIGHT_WHITE}, "\x1b[41;97m"},
                    StyleCase{{""}, "\x1b[m"}, StyleCase{{FG_GREEN}, "\x1b[32m"},
                    StyleCase{{"1", BG_BRIGHT_BLUE, FG_BLACK}, "\x1b[1;104;30m"}));

// One call of bounded_print: the text, the indent and width in bytes, the styles written after
// each indent, whether the first line goes without indent, whether text may run onto several
// lines, and the exact output expected.
struct WrapCase {
  const char* name;
  std::string text;
  std::uint8_t indent;
  std::uint8_t width;
  std::vector<std::string> styles;
  bool skip_indent;
  bool multiline;
  std::string expected;
  friend void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }
};

// A blank following a blank is itself a word: "ab  cd" fits width 6 exactly, but at width 5 "ab  "
// takes four bytes and "cd" would reach six, so it breaks. An overlong word is never split; it
// starts on a fresh line instead.
class WordWrap : public testing::TestWithParam<WrapCase> {};

// A carriage return ends the line: the reset, a line feed, the indent and the styles are written
// again. One trailing carriage return adds nothing and two add one empty line. A line feed inside
// the text is written as it is and counted: in "ab\ncd ef" at width 6, "ab\ncd " takes six bytes,
// so "ef" wraps.
TEST_P(WordWrap, WritesExactBytes) {
  const auto& c = GetParam();
  StdoutCapture out;
  bounded_print(c.text, c.indent, c.width, c.styles, c.skip_indent, c.multiline);
  EXPECT_EQ(out.text(), c.expected);
}

const std::vector<std::string> W{"97"};
const std::vector<std::string> NONE{};
const std::string R = RESET;

// Width counts only text bytes, not the indent: with indent 1 and width 9 "abcd efgh" fits, while
// at width 8 it breaks after "abcd ", keeping the blank at the line's end. Escape sequences and
// multi-byte characters also count by bytes, so the five bytes of ESC [31m plus "ab" fill width 7.
// A trailing blank or tab is left out of the fit test but counted toward the next word.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordWrap,
    testing::Values(
        WrapCase{"EmptyText", "", 2, 96, W, false, true, "  " + WHITE + R},
        WrapCase{"TwoWordsFit", "abcd efgh", 1, 9, W, false, true, " " + WHITE + "abcd efgh" + R},
        // The style stays on across a wrap: no reset before the line feed.
        WrapCase{"TwoWordsWrap", "abcd efgh", 1, 8, W, false, true,
                 " " + WHITE + "abcd \n efgh" + R},
        WrapCase{"WordOfExactWidthStays", "abcdefgh", 1, 8, W, false, true,
                 " " + WHITE + "abcdefgh" + R},
        WrapCase{"OverlongWordNeverSplit", "abcdefghi  x", 1, 8, W, false, true,
                 " " + WHITE + "\n abcdefghi \n  x" + R},
        WrapCase{"SecondBlankIsAWordFitting", "ab  cd", 0, 6, NONE, false, true,
                 R + "ab  cd" + R},
        WrapCase{"SecondBlankIsAWordCounted", "ab  cd", 0, 5, NONE, false, true,
                 R + "ab  \ncd" + R},
        WrapCase{"CarriageReturnBreak", "a\rb", 2, 96, W, false, true,
                 "  " + WHITE + "a" + R + "\n  " + WHITE + "b" + R},
        WrapCase{"TrailingCarriageReturnNoBreak", "a\r", 2, 96, W, false, true,
                 "  " + WHITE + "a" + R},
        WrapCase{"TwoTrailingCarriageReturnsOneBreak", "a\r\r", 2, 96, W, false, true,
                 "  " + WHITE + "a" + R + "\n  " + WHITE + R},
        WrapCase{"TwoCarriageReturnsBetweenLetters", "a\r\rb", 2, 96, W, false, true,
                 "  " + WHITE + "a" + R + "\n  " + WHITE + R + "\n  " + WHITE + "b" + R},
        WrapCase{"LeadingCarriageReturn", "\ra", 2, 96, W, false, true,
                 "  " + WHITE + R + "\n  " + WHITE + "a" + R},
        WrapCase{"CarriageReturnResetsColumn", "abcd\refgh ijkl", 0, 9, NONE, false, true,
                 R + "abcd" + R + "\n" + R + "efgh ijkl" + R},
        // The column count runs on across a line feed inside the text.
        WrapCase{"LineFeedUnchangedAndCounted", "ab\ncd ef", 0, 6, NONE, false, true,
                 R + "ab\ncd \nef" + R},
        WrapCase{"TrailingTabLeftOutOfFitTest", "abcdefg\t", 1, 7, W, false, true,
                 " " + WHITE + "abcdefg\t" + R},
        WrapCase{"TrailingTabCountedInColumn", "abc\t def", 0, 7, NONE, false, true,
                 R + "abc\t \ndef" + R},
        WrapCase{"EscapeSequencesCount", "\x1b[31mab cd", 0, 7, NONE, false, true,
                 R + "\x1b[31mab \ncd" + R},
        WrapCase{"MultiByteCharactersCountBytes", "\xc3\xa4\xc3\xb6 x", 0, 5, NONE, false, true,
                 R + "\xc3\xa4\xc3\xb6 \nx" + R},
        WrapCase{"NotMultilineCutBeforeBreaks", "ab\rcdef", 1, 4, W, false, false,
                 " " + WHITE + "ab" + R + "\n " + WHITE + "c" + R},
        WrapCase{"NotMultilineCutToWidth", std::string(200, 'x'), 0, 96, NONE, false, false,
                 R + std::string(96, 'x') + R},
        WrapCase{"SkipIndentOnFirstLineOnly", "abcd efgh", 2, 8, W, true, true,
                 WHITE + "abcd \n  efgh" + R}),
    [](const testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// The 96-byte words fit, and the extra " c" moves to a new line under the same indent; println
// ends with a line feed after the reset, print does not.
TEST(Printers, WrapAtNinetySixWithLineFeedForPrintln) {
  const std::string words = std::string(47, 'a') + " " + std::string(48, 'b');  // 96 bytes
  {
    StdoutCapture out;
    println(words + " c", 1);
    EXPECT_EQ(out.text(), " " + R + words + " \n c" + R + "\n");
  }
  {
    StdoutCapture out;
    println(words, {FG_RED}, 0);
    EXPECT_EQ(out.text(), "\x1b[31m" + words + R + "\n");
  }
  {
    StdoutCapture out;
    print(words + " c", {FG_RED}, 0, false);
    EXPECT_EQ(out.text(), "\x1b[31m" + words + " \nc" + R);
  }
  {
    StdoutCapture out;
    println("", 1);
    EXPECT_EQ(out.text(), " " + R + R + "\n");
  }
}

// A fixed zone two hours east of UTC, so local and UTC texts differ.
class LocalTimestamp : public testing::Test {
 protected:
  // TZ is saved and restored so the zone change stays within this fixture, and tzset makes the C
  // library read the new value.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz, had_tz_ = true;
    // In POSIX TZ syntax the offset sign is reversed, so QXT-2 is UTC+2 and 10:06:11 UTC prints as
    // 12:06:11.
    setenv("TZ", "QXT-2", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_tz_ = false;
};

TEST_F(LocalTimestamp, FormatsLocalTimeWithTruncatedMilliseconds) {
  const system_clock::time_point second =
      sys_days{2026y / February / 20} + hours(10) + minutes(6) + seconds(11);
  // The local form is day.month.two-digit year, then the time with milliseconds truncated; even
  // 999999999 ns prints .999.
  const std::vector<std::pair<nanoseconds, std::string>> cases{
      {milliseconds(0), "20.02.26 12:06:11.000"},   {milliseconds(5), "20.02.26 12:06:11.005"},
      {milliseconds(42), "20.02.26 12:06:11.042"},  {milliseconds(999), "20.02.26 12:06:11.999"},
      {microseconds(999900), "20.02.26 12:06:11.999"}, {nanoseconds(999999999), "20.02.26 12:06:11.999"},
  };
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(timestamp(second + duration_cast<system_clock::duration>(offset)), expected)
        << offset.count() << " ns";
  }
  const std::string now = timestamp();
  // 21 characters: 8 for the date, a blank, and 12 for the time.
  EXPECT_EQ(now.size(), 21u);
  EXPECT_EQ(qx_test::mask_timestamps(now), "<TS>");
}

TEST(LogLine, EmptyMessage) {
  StdoutCapture out;
  log("");
  // An empty message still writes the timestamp, a blank and the white style before the reset and
  // line feed.
  EXPECT_EQ(qx_test::mask_timestamps(out.text()), R + "<TS>" + R + " " + WHITE + R + "\n");
}

TEST(LogLine, MessageWrapsAfterTimestampWithIndentOne) {
  const std::string first = std::string(50, 'a') + " " + std::string(45, 'b');  // 96 bytes
  StdoutCapture out;
  // The message starts after the timestamp and wraps at 96 bytes with indent 1; the carriage
  // return starts another indented line with the style written again.
  log(first + " c\rd");
  EXPECT_EQ(qx_test::mask_timestamps(out.text()), R + "<TS>" + R + " " + WHITE + first + " \n c" +
                                                       R + "\n " + WHITE + "d" + R + "\n");
}

TEST(ErrorBlock, BannerTimestampAndIndentedMessageLines) {
  StdoutCapture out;
  // The block is framed by empty lines, the title sits inside the banner, and each part of the
  // message between carriage returns becomes its own line indented by two.
  error("first\rsecond", "ERROR quvix::ipn::WebSocketClient::on_resolve()");
  EXPECT_EQ(qx_test::mask_timestamps(out.text()),
            "\n " + BANNER + " ERROR quvix::ipn::WebSocketClient::on_resolve() " + R + " <TS>:\n" +
                "  " + R + "first" + R + "\n  " + R + "second" + R + "\n" + "\n");
}

TEST(ErrorBlock, LongMessageWrapsWithIndentTwo) {
  const std::string first = std::string(60, 'x') + " " + std::string(35, 'y');  // 96 bytes
  StdoutCapture out;
  error(first + " z", "NOT DEPLOYED");
  EXPECT_EQ(qx_test::mask_timestamps(out.text()), "\n " + BANNER + " NOT DEPLOYED " + R +
                                                      " <TS>:\n  " + R + first + " \n  z" + R +
                                                      "\n\n");
}

TEST(ConsoleConcurrency, BlocksFromSeveralThreadsNeverMix) {
  constexpr int rounds = 200;
  // At 90 bytes each message stays under the 96-byte width, so every log call is exactly one line.
  const std::vector<std::string> messages{std::string(90, 'a'), std::string(90, 'b')};
  StdoutCapture out;
  {
    // Three participants, one per thread, so no thread starts writing until all three are running,
    // which lets their output overlap as much as possible.
    std::latch start(3);
    // The jthreads join when this block closes, so all output is written before it is read below.
    std::vector<std::jthread> threads;
    for (const auto& message : messages) {
      threads.emplace_back([&start, &message] {
        start.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) log(message);
      });
    }
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      for (int i = 0; i < rounds; ++i) error("c", "T");
    });
  }
  std::istringstream lines(qx_test::mask_timestamps(out.text()));
  const std::string line_a = R + "<TS>" + R + " " + WHITE + messages[0] + R;
  const std::string line_b = R + "<TS>" + R + " " + WHITE + messages[1] + R;
  const std::vector<std::string> error_block{"", " " + BANNER + " T " + R + " <TS>:",
                                             "  " + R + "c" + R, ""};
  int a = 0, b = 0, blocks = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (line == line_a) {
      ++a;
    } else if (line == line_b) {
      ++b;
    } else {
      // Any line that is neither log line must open a complete four-line error block; a torn or
      // mixed line fails here.
      ASSERT_EQ(line, error_block[0]);
      for (std::size_t i = 1; i < error_block.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line, error_block[i]);
      }
      ++blocks;
    }
  }
  EXPECT_EQ(a, rounds);
  EXPECT_EQ(b, rounds);
  EXPECT_EQ(blocks, rounds);
}

}  // namespace
