// JSON text without a document tree; see json_text.hpp.
#include "telegram/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace TgBot {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it is ill-formed; `invalid` is then the length of its maximal
// ill-formed prefix (at least 1), which becomes one U+FFFD.
std::size_t utf8Sequence(std::string_view text, std::size_t& invalid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Both callers pass text that starts at a byte of 0x80 or above, so it is never empty.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Only the second byte's range narrows. After E0 it must be A0..BF, which rules out overlong
    // forms. After ED it must be 80..9F, which rules out surrogates. After F0 it must be 90..BF,
    // and after F4 it must be 80..8F, which keeps code points at or below U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // Leads C0, C1, F5..FF and any lone continuation byte fall to the else branch as one invalid
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        invalid = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A missing byte counts as a failure at that position. E2 82 at the end of the text gives
        // invalid = 2, so those two bytes become a single U+FFFD.
        const bool ok = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
        if (!ok) {
            invalid = i;
            return 0;
        }
    }
    return length;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `at`, if there are four.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// A UTF-8 byte order mark before the value is allowed, as the JSON library
// allows it.
std::size_t valueStart(std::string_view text) {
    const std::size_t bom = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    return json_detail::skipWhitespace(text, bom);
}

// Each checker moves `at` past what it checked.
bool checkString(std::string_view text, std::size_t& at) {
    // `at` starts on the opening quote.
    ++at;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        // Raw bytes below 0x20 must be escaped in JSON, so one of them makes the string
        // ill-formed.
        if (c < 0x20) return false;
        if (c == '\\') {
            if (at + 1 >= text.size()) return false;
            const char escaped = text[at + 1];
            if (escaped != 'u') {
                // The NUL test is needed because strchr also matches the terminating NUL of its
                // set, which would accept a backslash followed by NUL.
                if (escaped == 0 || !std::strchr("\"\\/bfnrt", escaped)) return false;
                at += 2;
                continue;
            }
            const auto unit = hex4(text, at + 2);
            // A low surrogate with no high surrogate before it is refused.
            if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
            at += 6;
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                const auto low = at + 1 < text.size() && text[at] == '\\' && text[at + 1] == 'u'
                                     ? hex4(text, at + 2)
                                     : std::nullopt;
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                at += 6;
            }
            continue;
        }
        if (c >= 0x80) {
            std::size_t invalid = 0;
            // Non-ASCII bytes must form one whole valid sequence. Unlike appendJsonString, nothing
            // is replaced here.
            const auto length = utf8Sequence(text.substr(at), invalid);
            if (length == 0) return false;
            at += length;
            continue;
        }
        ++at;
    }
    return false;
}

bool checkNumber(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        return at > from;
    };
    // A single leading 0 stops the integer part. In "01" the "1" is then refused by wellFormed's
    // after-value step.
    if (at < text.size() && text[at] == '-') ++at;
    if (at < text.size() && text[at] == '0') {
        ++at;
    } else if (!digits()) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!digits()) return false;
    }
    // One that is no 64-bit whole number is read as a double, and the JSON
    // library refuses those beyond its range.
    const std::string_view number = text.substr(start, at - start);
    // "18446744073709551615" fits in uint64 and passes. "1e400" makes strtod return infinity and
    // fails.
    return jsonInteger(number) || std::isfinite(std::strtod(std::string(number).c_str(), nullptr));
}

bool checkLiteral(std::string_view text, std::size_t& at) {
    // Only the prefix is matched, so "truex" passes here and its "x" is refused after the value.
    for (const std::string_view literal : {"true", "false", "null"})
        if (text.substr(at, literal.size()) == literal) {
            at += literal.size();
            return true;
        }
    return false;
}

// A member's key and colon, up to its value.
bool checkKey(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"' || !checkString(text, at)) return false;
    at = json_detail::skipWhitespace(text, at);
    if (at >= text.size() || text[at] != ':') return false;
    at = json_detail::skipWhitespace(text, at + 1);
    return true;
}

// The end of the well-formed string at `at`: the first quote after it that
// no odd run of backslashes escapes.
std::size_t stringEnd(std::string_view text, std::size_t at) {
    for (;;) {
        // Searching from at + 1 skips the opening quote.
        at = text.find('"', at + 1);
        if (at == std::string_view::npos) return text.size();
        std::size_t backslashes = 0;
        while (text[at - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return at + 1;
    }
}

// The bytes that matter when skipping over a container.
constexpr auto STRUCTURAL = [] {
    // Commas, colons and scalars cannot change the nesting depth, so only quotes and brackets stop
    // the fast skip in valueEnd.
    std::array<bool, 256> table{};
    for (const unsigned char c : {'"', '{', '}', '[', ']'}) table[c] = true;
    return table;
}();

void appendUtf8(std::string& out, unsigned codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

}  // namespace

namespace json_detail {

std::size_t skipWhitespace(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

std::size_t valueEnd(std::string_view text, std::size_t at) {
    const char first = text[at];
    if (first == '"') return stringEnd(text, at);
    if (first == '{' || first == '[') {
        // One depth counts both bracket kinds, which works because well-formed input nests
        // properly. In {"a":[1,"]"]} the "]" inside the string is skipped, and depth goes 1, 2, 1,
        // 0 at the final "}".
        std::size_t depth = 0;
        for (; at < text.size(); ++at) {
            while (at < text.size() && !STRUCTURAL[static_cast<unsigned char>(text[at])]) ++at;
            if (at == text.size()) break;
            const char c = text[at];
            if (c == '"') {
                // The -1 offsets the loop's ++at, so the scan resumes right after the closing
                // quote.
                at = stringEnd(text, at) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return at + 1;
            }
        }
        return text.size();
    }
    // Numbers and literals end at the first comma, closing bracket, whitespace or the end of the
    // text.
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
           text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
        ++at;
    return at;
}

}  // namespace json_detail

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    // Bytes that need no change are copied in one append per run, and `plain` marks where the
    // current run starts.
    const auto flush = [&](std::size_t upTo) { out.append(text.data() + plain, upTo - plain); };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t invalid = 0;
            if (const auto length = utf8Sequence(text.substr(i), invalid)) {
                i += length;
                continue;
            }
            flush(i);
            // Each ill-formed prefix becomes one U+FFFD. A lone FF byte gives one; E2 82 followed
            // by "A" gives one and then "A".
            out += "\xEF\xBF\xBD";
            i += invalid;
            plain = i;
            continue;
        }
        flush(i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
        }
        // Moving `plain` past the escaped byte keeps the next flush from copying it again.
        plain = ++i;
    }
    flush(text.size());
    out += '"';
}


bool wellFormed(std::string_view text) {
    // Used as a stack of '{' and '['. Its top decides which closer is expected and whether a key
    // must come before the next value.
    std::string open;  // the containers around the current value
    std::size_t at = valueStart(text);
    for (;;) {
        // This also refuses empty input and input that holds only whitespace or a byte order mark.
        if (at >= text.size()) return false;
        const char c = text[at];
        if (c == '{' || c == '[') {
            at = json_detail::skipWhitespace(text, at + 1);
            // "{}" and "[]" are taken as one value with nothing pushed. Otherwise the opener is
            // pushed, and for an object the first key is read so the loop resumes at its value.
            if (at >= text.size() || text[at] != (c == '{' ? '}' : ']')) {
                open += c;
                if (c == '{' && !checkKey(text, at)) return false;
                continue;
            }
            ++at;
        } else if (c == '"') {
            if (!checkString(text, at)) return false;
        } else if (c == '-' || isDigit(c)) {
            if (!checkNumber(text, at)) return false;
        } else if (!checkLiteral(text, at)) {
            return false;
        }
        // After a value: close what ends here, then on to the next value.
        for (;;) {
            at = json_detail::skipWhitespace(text, at);
            // Once every container is closed, only whitespace may remain: "{} x" and "1 2" both
            // fail.
            if (open.empty()) return at == text.size();
            if (at >= text.size()) return false;
            if (text[at] == (open.back() == '{' ? '}' : ']')) {
                open.pop_back();
                ++at;
                continue;
            }
            if (text[at] != ',') return false;
            // After a comma the loop returns to the value branch, so "[1,]" fails there because
            // "]" is no literal.
            at = json_detail::skipWhitespace(text, at + 1);
            if (open.back() == '{' && !checkKey(text, at)) return false;
            break;
        }
    }
}

JsonKind jsonKind(std::string_view value) {
    // Only the first byte is read, so the value must be non-empty; "-" and digits fall to Number.
    switch (value.front()) {
        case '{': return JsonKind::Object;
        case '[': return JsonKind::Array;
        case '"': return JsonKind::String;
        case 't':
        case 'f':
        case 'n': return JsonKind::Literal;
        default: return JsonKind::Number;
    }
}

const char* jsonTypePhrase(std::string_view value) {
    switch (jsonKind(value)) {
        case JsonKind::Object: return "an object";
        case JsonKind::Array: return "an array";
        case JsonKind::String: return "a string";
        case JsonKind::Literal: return value == "null" ? "null" : "a boolean";
        // "12" gives "a number"; "1.0", "1e2" and "18446744073709551616" give "a floating-point
        // number".
        case JsonKind::Number: return jsonInteger(value) ? "a number" : "a floating-point number";
    }
    return "a number";
}

std::string_view trimmed(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    // Trailing whitespace is cut from the end, and a byte order mark plus whitespace from the
    // start.
    const std::size_t start = valueStart(text);
    return text.substr(start, end - start);
}

std::string decodedString(std::string_view value) {
    std::string out;
    const std::string_view inner = value.substr(1, value.size() - 2);
    // `value` still has its quotes. Without a backslash the inner bytes are the decoded text, so
    // they are copied as they are.
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    out.reserve(value.size());
    for (std::size_t at = 1; at + 1 < value.size(); ++at) {
        if (value[at] != '\\') {
            // Copies the plain run up to the next backslash or the closing quote. Setting at =
            // next - 1 makes the loop's ++at land on that backslash.
            const std::size_t next = std::min(value.find('\\', at), value.size() - 1);
            out.append(value, at, next - at);
            at = next - 1;
            continue;
        }
        const char escaped = value[++at];
        switch (escaped) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned codePoint = *hex4(value, at + 1);
                at += 4;
                if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*hex4(value, at + 3) - 0xDC00);
                    at += 6;
                }
                appendUtf8(out, codePoint);
                break;
            }
            default: out += escaped;  // " \ /
        }
    }
    return out;
}

std::optional<JsonInteger> jsonInteger(std::string_view value) {
    // Any fraction or exponent means no integer, even "1.0".
    if (value.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    JsonInteger integer{value.front() == '-', 0, 0};
    const char* end = value.data() + value.size();
    const auto parsed = integer.negative ? std::from_chars(value.data(), end, integer.negativeValue)
                                         : std::from_chars(value.data(), end, integer.value);
    // Overflow or any unread byte gives none: "-9223372036854775809" does not fit in int64 and
    // fails, while "-0" is negative with value 0.
    if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return integer;
}

}  // namespace TgBot
