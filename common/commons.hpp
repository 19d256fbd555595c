// Small shared helpers: the configuration root, the service-unit folder,
// the UTC time stamp of relayed messages and log lines, and whitespace
// trimming (also used by the console's word wrapping).
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#ifndef QUVIX_CONFIG_ROOT
#define QUVIX_CONFIG_ROOT "/etc/quvix-ng/"
#endif

static_assert(std::string_view(QUVIX_CONFIG_ROOT).ends_with('/'),
              "the configuration root must end with a slash");

namespace quvix::commons {

// Relative names such as "zorvo/cores.json" are appended to it directly.
inline const std::string PATH = QUVIX_CONFIG_ROOT;
inline const std::string SERVICES_DIR = "/usr/lib/systemd/system/";

// Whitespace as the "C" locale classifies it; tested without the locale so
// that bytes from 128 up are never whitespace, whatever the process does.
constexpr bool is_c_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without its trailing whitespace, as a view into the argument.
constexpr std::string_view rtrimmed_view(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0 && is_c_space(text[end - 1])) --end;
  return text.substr(0, end);
}

inline void ltrim(std::string& text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_c_space(text[begin])) ++begin;
  text.erase(0, begin);
}

inline std::string rtrims(const std::string& text) {
  return std::string(rtrimmed_view(text));
}

// Appends the count as exactly three decimal digits (0..999).
inline void append_milliseconds(std::string& out, long long ms) {
  out += static_cast<char>('0' + ms / 100 % 10);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; milliseconds are truncated, never rounded up.
inline std::string time_point_to_gmt_timestamp(const std::chrono::system_clock::time_point& time) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(time);
  const auto ms = (floor<milliseconds>(time) - floor<milliseconds>(whole)).count();
  const std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
  std::tm fields{};
  gmtime_r(&seconds_since_epoch, &fields);  // runs on several threads at once
  char buffer[25];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%FT%T.", &fields);
  std::string out(buffer, n);
  append_milliseconds(out, ms);
  out += 'Z';
  return out;
}

}  // namespace quvix::commons
