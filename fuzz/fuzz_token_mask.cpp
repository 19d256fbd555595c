// The token mask, as a property: whatever the text, no 8 consecutive
// characters of the token's secret are left in it once masked, neither as
// they are nor in another letter case nor percent-encoded any number of
// times. The input's first bytes make the secret (of the characters a
// token's secret is made of), the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "telegram/token_mask.hpp"

namespace {

constexpr std::size_t RUN = 8;
constexpr char SECRET_CHARACTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The text as it reads once every percent-encoding is undone, again and
// again, in lower case. An encoder encodes every '%' it meets, so a '%' that
// stood as it is in one reading starts no "%XX" in the next: only one that
// the last decoding made can.
std::string decoded(std::string text) {
  std::vector<bool> made(text.size(), true);  // by the last decoding
  for (bool again = true; again;) {
    again = false;
    std::string out;
    std::vector<bool> out_made;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && made[i] && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
          hex_value(text[i + 2]) >= 0) {
        out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        out_made.push_back(true);
        i += 2;
        again = true;
      } else {
        out += text[i];
        out_made.push_back(false);
      }
    }
    text = std::move(out);
    made = std::move(out_made);
  }
  for (char& c : text) c = lower(c);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t length = RUN + data[0] % 40;
  if (size < 1 + length) return 0;
  std::string secret;
  for (std::size_t i = 1; i <= length; ++i) secret += SECRET_CHARACTERS[data[i] % (sizeof SECRET_CHARACTERS - 1)];
  const std::string token = "123456:" + secret;
  const std::string text(reinterpret_cast<const char*>(data) + 1 + length, size - 1 - length);

  const std::string left = decoded(TgBot::maskToken(text, token));
  for (char& c : secret) c = lower(c);
  for (std::size_t at = 0; at + RUN <= secret.size(); ++at)
    if (left.find(secret.substr(at, RUN)) != std::string::npos) __builtin_trap();
  return 0;
}
