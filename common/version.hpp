// The build version text YY.MM.DD.HHMM, made from the compiler's build date
// ("Feb 20 2026", "Feb  5 2026") and time ("10:06:11").
//
// as_string() is compiled in one translation unit (version.cpp) that every
// binary links: a header-inline use of __DATE__/__TIME__ would give each
// translation unit its own compile time, so the "-b" switch, the banner and
// the IPN handshake could disagree after a partial rebuild.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/commons.hpp"

namespace quvix::version {

inline std::string from_build_texts(const std::string& date, const std::string& time) {
  static constexpr std::array<std::string_view, 12> months{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> numbers{
      "01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12"};

  const auto month_end = date.find(' ');
  if (month_end == std::string::npos) return "UNKNOWN";
  std::string month = date.substr(0, month_end);
  for (std::size_t i = 0; i < months.size(); ++i) {
    if (month == months[i]) {
      month = numbers[i];
      break;
    }
  }
  std::string rest = date.substr(month_end + 1);
  commons::ltrim(rest);  // the extra blank before a one-digit day

  const auto day_end = rest.find(' ');
  if (day_end == std::string::npos) return "UNKNOWN";
  // Built with its leading zero in one go: g++ -O3 flags an in-place insert
  // at the front as a possibly overlapping copy.
  std::string day = day_end == 1 ? std::string(1, '0') + rest[0] : rest.substr(0, day_end);
  rest.erase(0, day_end + 1);

  // Texts too short for the positional fields are not of the compiler's form.
  if (rest.size() < 4 || time.size() < 5) return "UNKNOWN";
  const std::string year = rest.substr(2, 2);
  const std::string hours = time.substr(0, 2);
  const std::string minutes = time.substr(3, 2);
  return year + "." + month + "." + day + "." + hours + minutes;
}

// The text of this build.
std::string as_string();

}  // namespace quvix::version
