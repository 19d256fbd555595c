// Masking the bot token; see token_mask.hpp.
#include "telegram/token_mask.hpp"

#include <algorithm>
#include <string_view>

namespace TgBot {
namespace {

constexpr std::string_view MARK = "<token>";
// A cut echo with fewer characters of the secret than this is let be: so
// short a run can occur by chance, and it tells next to nothing.
constexpr std::size_t SHORTEST_CUT = 8;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte that the two hex digits at `at` make, or -1.
int hexByte(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) return -1;
    const int high = hexValue(text[at]);
    const int low = hexValue(text[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

bool sameIgnoringCase(int a, char b) {
    const auto fold = [](int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return fold(a) == fold(static_cast<unsigned char>(b));
}

// The length of the echo of `wanted` at `at`, or 0: the character in either
// case, "%XX", or "%25XX".
std::size_t echoOf(std::string_view text, std::size_t at, char wanted) {
    if (at >= text.size()) return 0;
    if (sameIgnoringCase(static_cast<unsigned char>(text[at]), wanted)) return 1;
    if (text[at] != '%') return 0;
    const int once = hexByte(text, at + 1);
    if (sameIgnoringCase(once, wanted)) return 3;
    // "%25" decodes to the '%' of "%XX" whose digits follow it.
    return once == '%' && sameIgnoringCase(hexByte(text, at + 3), wanted) ? 5 : 0;
}

// How many characters of `part`, from its start, are echoed from `at` on,
// and where that echo ends.
struct Run {
    std::size_t count;
    std::size_t end;
};

Run echoRun(std::string_view text, std::size_t at, std::string_view part) {
    Run run{0, at};
    for (const char wanted : part) {
        const std::size_t length = echoOf(text, run.end, wanted);
        if (length == 0) break;
        ++run.count;
        run.end += length;
    }
    return run;
}

}  // namespace

std::string maskToken(const std::string& text, const std::string& token) {
    const std::string_view whole(token);
    const auto colon = whole.find(':');
    const bool split = colon != std::string_view::npos && colon + 1 < whole.size();
    const std::string_view head = split ? whole.substr(0, colon + 1) : std::string_view();
    const std::string_view secret = split ? whole.substr(colon + 1) : whole;
    if (secret.empty()) return text;
    const std::size_t shortest = std::min(SHORTEST_CUT, secret.size());

    // The end of the echo that starts at `at`, or `at` when none does.
    const auto echoEnd = [&](std::size_t at) {
        if (!head.empty()) {
            const Run id = echoRun(text, at, head);
            if (id.count == head.size()) {
                const Run rest = echoRun(text, id.end, secret);
                if (rest.count > 0) return rest.end;
            }
        }
        const Run bare = echoRun(text, at, secret);
        return bare.count >= shortest ? bare.end : at;
    };

    std::string masked;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = echoEnd(at);
        if (end == at) {
            ++at;
            continue;
        }
        masked.append(text, copied, at - copied);
        masked += MARK;
        copied = at = end;
    }
    if (copied == 0) return text;
    masked.append(text, copied);
    return masked;
}

}  // namespace TgBot
