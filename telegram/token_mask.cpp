// Masking the bot token; see token_mask.hpp.
//
// Each character of an echo may be given raw or percent-encoded any number
// of times, every level encoding all of its bytes or only some ("a", "%61",
// "%2561", "%25%36%31"). So the text is first read as a graph: from each
// position, the spans that decode to one byte, and the byte. An echo is then
// a path through that graph that spells a run of the token, and what is
// masked is the union of every such path's span, wherever it starts: echoes
// that overlap or run into each other are masked whole.
#include "telegram/token_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace TgBot {
namespace {

constexpr std::string_view MARK = "<token>";
// A run of the secret with fewer characters than this is let be: so short
// a run can occur by chance, and it tells next to nothing.
constexpr std::size_t SHORTEST_RUN = 8;

int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int folded(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// One way to read the text from a position: `end` is where the span that
// decodes to `byte` ends.
struct Decoding {
    int byte;
    std::size_t end;
    bool operator==(const Decoding&) const = default;
};

// The ways to read the text: from each position, every span that decodes
// to one byte.
class Readings {
public:
    explicit Readings(std::string_view text) : text_(text) {
        // Right to left: an escape's digits are read from spans that begin
        // after its '%', and so are known when it is.
        for (std::size_t at = text.size(); at-- > 0;)
            if (text[at] == '%') escapes_.emplace(at, escapesAt(at));
    }

    std::string_view text() const { return text_; }

    // Every decoding from `at`: the character itself and, at a '%', every
    // escape that begins there.
    template <typename Each>
    void forEachDecoding(std::size_t at, Each&& each) const {
        if (at >= text_.size()) return;
        each(Decoding{static_cast<unsigned char>(text_[at]), at + 1});
        if (text_[at] != '%') return;
        for (const Decoding& decoding : escapes_.at(at)) each(decoding);
    }

private:
    // The escapes that begin at the '%' at `at`: a span that decodes to '%'
    // (the sign itself, or an escape of one), then two spans that decode to
    // hex digits. The list grows as it is read, since an escape of '%'
    // found here opens further escapes here.
    std::vector<Decoding> escapesAt(std::size_t at) const {
        std::vector<Decoding> found;
        const auto digitsAfter = [&](std::size_t percentEnd) {
            forEachDecoding(percentEnd, [&](const Decoding& high) {
                if (hexValue(high.byte) < 0) return;
                forEachDecoding(high.end, [&](const Decoding& low) {
                    if (hexValue(low.byte) < 0) return;
                    const Decoding escape{hexValue(high.byte) * 16 + hexValue(low.byte), low.end};
                    if (std::find(found.begin(), found.end(), escape) == found.end()) found.push_back(escape);
                });
            });
        };
        digitsAfter(at + 1);
        for (std::size_t i = 0; i < found.size(); ++i)
            if (found[i].byte == '%') digitsAfter(found[i].end);
        return found;
    }

    std::string_view text_;
    std::unordered_map<std::size_t, std::vector<Decoding>> escapes_;
};

// Echoes of a pattern that spell at least a number of its characters.
class EchoFinder {
public:
    EchoFinder(const Readings& readings, std::string_view pattern, std::size_t least)
        : readings_(readings), text_(readings.text()), pattern_(pattern), least_(least) {}

    // Marks, in `masked`, the span of every echo from `at` that spells the
    // pattern from its index `from` on.
    void mark(std::size_t at, std::size_t from, std::vector<int>& masked) {
        const int wanted = folded(static_cast<unsigned char>(pattern_[from]));
        if (text_[at] != '%' && folded(static_cast<unsigned char>(text_[at])) != wanted) return;
        const std::size_t end = farthest(at, from, 0);
        if (end == NONE) return;
        ++masked[at];
        --masked[end];
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    // The farthest end of an echo from `at` that spells the pattern from
    // `index` on, `spelled` characters of it (counted up to the least
    // wanted) having been spelled before `at`; NONE when no echo spells
    // enough. The answer does not depend on where the echo began, so it is
    // kept for every start.
    std::size_t farthest(std::size_t at, std::size_t index, std::size_t spelled) {
        const std::uint64_t key =
            (static_cast<std::uint64_t>(at) * (pattern_.size() + 1) + index) * (least_ + 1) + spelled;
        if (const auto known = memo_.find(key); known != memo_.end()) return known->second;
        std::size_t best = spelled >= least_ ? at : NONE;
        if (index < pattern_.size()) {
            const int wanted = folded(static_cast<unsigned char>(pattern_[index]));
            readings_.forEachDecoding(at, [&](const Decoding& decoding) {
                if (folded(decoding.byte) != wanted) return;
                const std::size_t end = farthest(decoding.end, index + 1, std::min(spelled + 1, least_));
                if (end != NONE && (best == NONE || end > best)) best = end;
            });
        }
        memo_.emplace(key, best);
        return best;
    }

    const Readings& readings_;
    std::string_view text_;
    std::string_view pattern_;
    std::size_t least_;
    std::unordered_map<std::uint64_t, std::size_t> memo_;
};

}  // namespace

std::string maskToken(const std::string& text, const std::string& token) {
    const std::string_view whole(token);
    const auto colon = whole.find(':');
    const bool split = colon != std::string_view::npos && colon + 1 < whole.size();
    const std::string_view secret = split ? whole.substr(colon + 1) : whole;
    if (secret.empty()) return text;
    const std::size_t shortest = std::min(SHORTEST_RUN, secret.size());

    // Where a masked span begins (+1) and ends (-1), summed left to right.
    std::vector<int> masked(text.size() + 1, 0);
    // The whole token, cut anywhere after its colon; and a run of the
    // secret, from any of its characters.
    const Readings readings(text);
    EchoFinder tokens(readings, whole, split ? colon + 2 : whole.size());
    EchoFinder runs(readings, secret, shortest);
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (split) tokens.mark(at, 0, masked);
        for (std::size_t from = 0; from + shortest <= secret.size(); ++from) runs.mark(at, from, masked);
    }

    std::string result;
    bool any = false;
    int depth = 0;
    std::size_t copied = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        const bool inside = depth > 0;
        depth += masked[at];
        if (!inside && depth > 0) {
            result.append(text, copied, at - copied);
            result += MARK;
            any = true;
        } else if (inside && depth == 0) {
            copied = at;
        }
    }
    if (!any) return text;
    result.append(text, copied);
    return result;
}

}  // namespace TgBot
