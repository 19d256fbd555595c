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
#include <array>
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
// to one byte. Only a '%' begins a span longer than one character; the
// escapes that begin at each '%' are kept in one pool, found by position.
class Readings {
public:
    explicit Readings(std::string_view text) : text_(text) {
        // Right to left: an escape's digits are read from spans that begin
        // after its '%', and so are known when it is.
        std::vector<Decoding> found;
        for (std::size_t at = text.size(); at-- > 0;) {
            if (text[at] != '%') continue;
            escapesAt(at, found);
            if (found.empty()) continue;
            starts_.push_back({at, pool_.size(), found.size()});
            pool_.insert(pool_.end(), found.begin(), found.end());
        }
    }

    std::string_view text() const { return text_; }

    // Every decoding from `at`: the character itself and, at a '%', every
    // escape that begins there.
    template <typename Each>
    void forEachDecoding(std::size_t at, Each&& each) const {
        if (at >= text_.size()) return;
        each(Decoding{static_cast<unsigned char>(text_[at]), at + 1});
        if (text_[at] != '%') return;
        // starts_ runs from the last position to the first.
        const auto start = std::lower_bound(starts_.begin(), starts_.end(), at,
                                            [](const Start& s, std::size_t position) { return s.at > position; });
        if (start == starts_.end() || start->at != at) return;
        for (std::size_t i = start->first; i < start->first + start->count; ++i) each(pool_[i]);
    }

private:
    struct Start {
        std::size_t at;
        std::size_t first;
        std::size_t count;
    };

    // The escapes that begin at the '%' at `at`: a span that decodes to '%'
    // (the sign itself, or an escape of one), then two spans that decode to
    // hex digits. The list grows as it is read, since an escape of '%'
    // found here opens further escapes here.
    void escapesAt(std::size_t at, std::vector<Decoding>& found) const {
        found.clear();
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
    }

    std::string_view text_;
    std::vector<Start> starts_;
    std::vector<Decoding> pool_;
};

// Echoes of a pattern that spell at least a number of its characters,
// beginning at any of its first characters up to one.
class EchoFinder {
public:
    EchoFinder(const Readings& readings, std::string_view pattern, std::size_t least, std::size_t lastBeginning)
        : readings_(readings), text_(readings.text()), pattern_(pattern), least_(least) {
        for (std::size_t index = 0; index <= lastBeginning && index < pattern.size(); ++index)
            beginnings_[folded(static_cast<unsigned char>(pattern[index]))].push_back(index);
    }

    // The end of the farthest echo that begins at `at`, `at` when none
    // does: every echo from `at` ends there or before.
    std::size_t farthestFrom(std::size_t at) {
        std::size_t best = at;
        readings_.forEachDecoding(at, [&](const Decoding& first) {
            for (const std::size_t index : beginnings_[folded(first.byte)]) {
                const std::size_t end = farthest(first.end, index + 1, std::min<std::size_t>(1, least_));
                if (end != NONE) best = std::max(best, end);
            }
        });
        return best;
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    // The farthest end of an echo that goes on at `at` with the pattern's
    // character `index`, `spelled` characters of it (counted up to the
    // least wanted) having been spelled before; NONE when no echo spells
    // enough. Where more than one way goes on (a '%' that begins escapes of
    // the same character), the answer is kept for every echo that comes by.
    std::size_t farthest(std::size_t at, std::size_t index, std::size_t spelled) {
        const std::size_t enough = spelled >= least_ ? at : NONE;
        if (index == pattern_.size() || at == text_.size()) return enough;
        const int wanted = folded(static_cast<unsigned char>(pattern_[index]));
        const std::size_t next = std::min(spelled + 1, least_);
        if (text_[at] != '%') {
            if (folded(static_cast<unsigned char>(text_[at])) != wanted) return enough;
            const std::size_t end = farthest(at + 1, index + 1, next);
            return end != NONE ? end : enough;
        }
        std::size_t ways = 0;
        readings_.forEachDecoding(at, [&](const Decoding& decoding) { ways += folded(decoding.byte) == wanted; });
        if (ways == 0) return enough;
        const std::uint64_t key =
            (static_cast<std::uint64_t>(at) * (pattern_.size() + 1) + index) * (least_ + 1) + spelled;
        if (ways > 1)
            if (const auto known = memo_.find(key); known != memo_.end()) return known->second;
        std::size_t best = enough;
        readings_.forEachDecoding(at, [&](const Decoding& decoding) {
            if (folded(decoding.byte) != wanted) return;
            const std::size_t end = farthest(decoding.end, index + 1, next);
            if (end != NONE && (best == NONE || end > best)) best = end;
        });
        if (ways > 1) memo_.emplace(key, best);
        return best;
    }

    const Readings& readings_;
    std::string_view text_;
    std::string_view pattern_;
    std::size_t least_;
    // The pattern's indices an echo may begin at, by their folded character.
    std::array<std::vector<std::size_t>, 256> beginnings_;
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

    // The whole token, cut anywhere after its colon; and a run of the
    // secret, from any of its characters.
    const Readings readings(text);
    EchoFinder tokens(readings, whole, split ? colon + 2 : whole.size(), 0);
    EchoFinder runs(readings, secret, shortest, secret.size() - shortest);

    // Echoes begin at rising positions, so the union of their spans is
    // built as they are found: one mark for each run of spans that overlap
    // or touch.
    std::string masked;
    std::size_t copied = 0;     // text before this is in `masked`
    std::size_t maskedEnd = 0;  // the end of the masked run `masked` ends with; 0: none yet
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::size_t end = std::max(split ? tokens.farthestFrom(at) : at, runs.farthestFrom(at));
        if (end == at) continue;
        if (maskedEnd == 0 || at > maskedEnd) {
            masked.append(text, copied, at - copied);
            masked += MARK;
        }
        maskedEnd = std::max(maskedEnd, end);
        copied = maskedEnd;
    }
    if (maskedEnd == 0) return text;
    masked.append(text, copied);
    return masked;
}

}  // namespace TgBot
