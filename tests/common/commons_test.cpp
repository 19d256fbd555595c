/*
 * Checks the shared helpers: UTC timestamps with millisecond precision, the build version text
 * made from compiler-style date and time strings, whitespace trimming, the configuration paths,
 * and the size and sign of the application identifier. Most checks are tables run through
 * parameterised tests, and each case's PrintTo gives it a readable name in failure output.
 */
#include "common/commons.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/application.hpp"
#include "common/version.hpp"

namespace {

using namespace std::chrono;

TEST(GmtTimestamp, UtcTextWithTruncatedMilliseconds) {
  const system_clock::time_point second =
      sys_days{2026y / February / 20} + hours(10) + minutes(6) + seconds(11);
  // Sub-millisecond parts are dropped, not rounded: 999999 microseconds after the second still
  // prints .999.
  const std::vector<std::pair<nanoseconds, std::string>> cases{
      {milliseconds(0), "2026-02-20T10:06:11.000Z"},    {milliseconds(5), "2026-02-20T10:06:11.005Z"},
      {milliseconds(50), "2026-02-20T10:06:11.050Z"},   {milliseconds(999), "2026-02-20T10:06:11.999Z"},
      {microseconds(999999), "2026-02-20T10:06:11.999Z"},
  };
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(quvix::commons::time_point_to_gmt_timestamp(
                  second + duration_cast<system_clock::duration>(offset)),
              expected)
        << offset.count() << " ns";
  }
  // The default time point is the Unix epoch.
  EXPECT_EQ(quvix::commons::time_point_to_gmt_timestamp(system_clock::time_point{}),
            "1970-01-01T00:00:00.000Z");
}

struct VersionCase {
  std::string date;
  std::string time;
  std::string expected;
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << '"' << c.date << "\" \"" << c.time << '"'; }
};

class VersionText : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, FromBuildDateAndTime) {
  EXPECT_EQ(quvix::version::from_build_texts(GetParam().date, GetParam().time), GetParam().expected);
}

// The date has the layout of __DATE__, with a single-digit day padded by a blank, and the time
// that of __TIME__; "Feb  5 2026" with "23:59:59" becomes 26.02.05.2359: two-digit year, month
// number, zero-padded day, then hours and minutes, with seconds dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionText,
    testing::Values(VersionCase{"Feb 20 2026", "10:06:11", "26.02.20.1006"},
                    VersionCase{"Feb  5 2026", "23:59:59", "26.02.05.2359"},
                    VersionCase{"Jan  1 2000", "00:00:00", "00.01.01.0000"},
                    VersionCase{"Mar 31 1999", "07:08:09", "99.03.31.0708"},
                    VersionCase{"Oct 10 2026", "12:34:56", "26.10.10.1234"},
                    VersionCase{"Dec 25 2030", "12:34:56", "30.12.25.1234"},
                    // Unknown and differently cased month names are carried over.
                    VersionCase{"Foo 20 2026", "10:06:11", "26.Foo.20.1006"},
                    VersionCase{"feb 20 2026", "10:06:11", "26.feb.20.1006"},
                    VersionCase{"Feb20,2026", "10:06:11", "UNKNOWN"},
                    VersionCase{"", "10:06:11", "UNKNOWN"},
                    VersionCase{"Feb 20", "10:06:11", "UNKNOWN"},
                    // Too short for the positional fields.
                    VersionCase{"Feb 20 26", "10:06:11", "UNKNOWN"},
                    VersionCase{"Feb 20 2026", "10:0", "UNKNOWN"}));

TEST(VersionText, EveryMonthNameInCalendarOrder) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    // Prefixes a zero for the first nine months, so i = 0 gives "01" and i = 11 gives "12".
    const std::string number = (i < 9 ? "0" : "") + std::to_string(i + 1);
    EXPECT_EQ(quvix::version::from_build_texts(std::string(names[i]) + " 15 2026", "10:06:11"),
              "26." + number + ".15.1006");
  }
}

TEST(VersionText, BuildVersionHasItsForm) {
  // The version built into the binary must match YY.MM.DD.HHMM, which shows the build's own date
  // strings parse.
  EXPECT_TRUE(std::regex_match(quvix::version::as_string(), std::regex(R"(\d\d\.\d\d\.\d\d\.\d{4})")))
      << quvix::version::as_string();
}

struct TrimCase {
  std::string text;
  std::string left;
  std::string right;
  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }
};

class Trimming : public testing::TestWithParam<TrimCase> {};

// ltrim changes its argument, while rtrims returns a trimmed copy; comparing the original again
// afterwards shows it was left intact.
TEST_P(Trimming, LeftInPlaceRightAsCopy) {
  std::string text = GetParam().text;
  quvix::commons::ltrim(text);
  EXPECT_EQ(text, GetParam().left);

  const std::string original = GetParam().text;
  EXPECT_EQ(quvix::commons::rtrims(original), GetParam().right);
  EXPECT_EQ(original, GetParam().text);
}

// Only the six ASCII whitespace bytes count as blanks to trim.
INSTANTIATE_TEST_SUITE_P(
    Texts, Trimming,
    testing::Values(TrimCase{"", "", ""}, TrimCase{" \t\n\v\f\r", "", ""},
                    TrimCase{"  ab  ", "ab  ", "  ab"}, TrimCase{"word ", "word ", "word"},
                    TrimCase{"\r\nab\t", "ab\t", "\r\nab"},
                    // Bytes from 128 up, such as a no-break space in UTF-8, are kept.
                    TrimCase{"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
                    TrimCase{"\x85x\xa0", "\x85x\xa0", "\x85x\xa0"}));

// The root ends in a slash so relative names are appended directly; the find("//") check below
// shows that no doubled slash results.
static_assert(std::string_view(QUVIX_CONFIG_ROOT).ends_with('/'));

TEST(ConfigurationRoot, IsTheBuildsRootAndTakesRelativeNames) {
  EXPECT_EQ(quvix::commons::PATH, QUVIX_CONFIG_ROOT);
  const std::string cores = quvix::commons::PATH + "zorvo/cores.json";
  EXPECT_EQ(cores, std::string(QUVIX_CONFIG_ROOT) + "zorvo/cores.json");
  EXPECT_EQ(cores.find("//"), std::string::npos);
  EXPECT_EQ(quvix::commons::SERVICES_DIR, "/usr/lib/systemd/system/");
}

// The handshake sends the identifier as 32-bit signed decimal text.
static_assert(sizeof(quvix::application) == 4);
static_assert(std::is_signed_v<std::underlying_type_t<quvix::application>>);
// ZORVO's number is pinned, since changing it would change the text sent in the handshake.
static_assert(static_cast<std::int32_t>(quvix::application::ZORVO) == 6);

}  // namespace
