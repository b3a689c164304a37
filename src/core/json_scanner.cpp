/*
 * Checks a posted JSON object in one forward pass over its bytes without building a tree, and
 * reports each top-level member's key and raw value text through a callback. Scan holds a cursor
 * p_, the fixed end_ and a nesting depth_. document() strips up to two byte-order marks, then
 * object() and value() recurse through array(), string(), number() and literal(), each moving p_
 * past what it accepted and returning false at the first byte it refuses. Only the outermost
 * object() gets the callback, and it decodes a key through json::parse only when the key held an
 * escape.
 */
#include "core/json_scanner.hpp"

#include <locale.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json.hpp"

namespace tolvane {

namespace {

// Bytes that stand for themselves in a string: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> plain = [] {
    std::array<bool, 256> table{};
    // Bytes below 0x20 and all bytes from 0x80 up stay false, so string() takes its slow path for
    // them: control bytes are refused and high bytes are checked as UTF-8 sequences.
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

bool digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// A number the parser reads as a floating-point value must be finite: the parser refuses one
// that overflows. Read in the "C" locale, whatever the process's locale says about ".".
bool finiteNumber(const unsigned char* begin, const unsigned char* end) {
    // Made once per process and never freed; strtod_l with it reads "." as the decimal point
    // whatever setlocale has chosen.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminated string, and the number sits inside a larger buffer, so its bytes
    // are copied out.
    const std::string text(reinterpret_cast<const char*>(begin), end - begin);
    // Overflow yields an infinity, so 1e400 is refused, while 1e-400 underflows to a finite value
    // and passes.
    return std::isfinite(strtod_l(text.c_str(), nullptr, c));
}

class Scan {
  public:
    Scan(std::string_view bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

    // Accepts only when the whole input is one object, with optional marks and white space around
    // it; anything else after the closing brace, as in "{} x", fails.
    bool document(const JsonScanner::Member& member) {
        // json::parse drops one byte-order mark and the library reader skips one more.
        for (int i = 0; i < 2; ++i) {
            // A byte 0xEF must begin the full mark EF BB BF; a cut-off or different sequence fails
            // at once.
            if (end_ - p_ >= 1 && p_[0] == 0xEF) {
                if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
                p_ += 3;
            }
        }
        space();
        // The top level must be an object; a top-level array or scalar is refused here.
        if (p_ == end_ || *p_ != '{' || !object(&member)) return false;
        space();
        return p_ == end_;
    }

  private:
    // Only the four JSON white-space bytes; other spaces are errors wherever they appear.
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Reads exactly four hex digits of either case, moving p_ past each one read; "00e9" gives
    // 0xE9. At a non-hex byte p_ stays on it and the caller fails.
    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const unsigned char c = *p_;
            std::uint32_t v;
            if (digit(c)) {
                v = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v = c - 'A' + 10;
            } else {
                return false;
            }
            out = out * 16 + v;
        }
        return true;
    }

    // At the opening quote; ends past the closing one. `escaped` tells whether the text held
    // an escape.
    bool string(bool& escaped) {
        // Steps over the opening quote, which the caller has already checked.
        ++p_;
        while (p_ < end_) {
            if (plain[*p_]) {
                ++p_;
                continue;
            }
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            // Raw control bytes must be escaped inside a JSON string.
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                if (++p_ == end_) return false;
                const unsigned char e = *p_++;
                if (e == 'u') {
                    std::uint32_t unit;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        // A high surrogate only as the first half of an escaped pair.
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(unit) || unit < 0xDC00 || unit > 0xDFFF) return false;
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                    return false;
                }
                continue;
            }
            // Well-formed UTF-8 only: no overlong forms, surrogates or values past U+10FFFF.
            int follow;
            // low and high bound only the first continuation byte; the lead byte picks how many
            // follow and may narrow that range.
            unsigned char low = 0x80, high = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                follow = 1;
            } else if (c == 0xE0) {
                // E0 needs A0..BF next, refusing overlong three-byte forms below U+0800.
                follow = 2, low = 0xA0;
            } else if (c == 0xED) {
                // ED allows only 80..9F next, refusing encoded surrogates.
                follow = 2, high = 0x9F;
            } else if (c >= 0xE1 && c <= 0xEF) {
                follow = 2;
            } else if (c == 0xF0) {
                // F0 needs 90..BF next, refusing overlong four-byte forms.
                follow = 3, low = 0x90;
            } else if (c >= 0xF1 && c <= 0xF3) {
                follow = 3;
            } else if (c == 0xF4) {
                // F4 allows only 80..8F next, so nothing above U+10FFFF.
                follow = 3, high = 0x8F;
            } else {
                // C0, C1, F5..FF and stray continuation bytes cannot lead a sequence.
                return false;
            }
            ++p_;
            if (end_ - p_ < follow || p_[0] < low || p_[0] > high) return false;
            for (int i = 1; i < follow; ++i) {
                if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
            }
            p_ += follow;
        }
        // The input ended before a closing quote.
        return false;
    }

    // Needs at least one digit and consumes the whole run.
    bool digits() {
        if (p_ == end_ || !digit(*p_)) return false;
        while (p_ < end_ && digit(*p_)) ++p_;
        return true;
    }

    // Follows the JSON grammar: optional minus, a single 0 or a nonzero-led run, then optional
    // fraction and exponent. "1." and "1e" fail here; "01" stops after the 0, and the caller then
    // fails on the stray 1.
    bool number() {
        const unsigned char* begin = p_;
        // value() calls this only at '-' or a digit, so *p_ is readable.
        if (*p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        bool floating = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
            floating = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            floating = true;
        }
        // Up to 19 digits always fit a 64-bit integer; longer integers become doubles.
        if (floating || p_ - begin > 19) return finiteNumber(begin, p_);
        return true;
    }

    // Compares the exact bytes; for "trueish" the prefix matches and the caller then fails on the
    // rest.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool value() {
        if (p_ == end_) return false;
        // string() needs a flag to set; a value's escapes do not matter here.
        bool escaped = false;
        switch (*p_) {
            case '{':
                // Nested objects get no callback.
                return object(nullptr);
            case '[':
                return array();
            case '"':
                return string(escaped);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return *p_ == '-' || digit(*p_) ? number() : false;
        }
    }

    // Consumes the opening bracket and counts one more level; past json::maxDepth the scan fails,
    // which also bounds the recursion.
    bool enter() {
        ++p_;
        return ++depth_ <= json::maxDepth;
    }

    bool array() {
        if (!enter()) return false;
        space();
        // An empty array closes at once; otherwise a value is required, so "[,]" and "[1,]" fail.
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return true;
        }
        while (true) {
            if (!value()) return false;
            space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                --depth_;
                return true;
            }
            // Anything but a comma or ']' after a value fails.
            if (*p_++ != ',') return false;
            space();
        }
    }

    // `member` is given for the top-level object only.
    bool object(const JsonScanner::Member* member) {
        if (!enter()) return false;
        space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return true;
        }
        while (true) {
            // Keys must be strings; after a comma a '}' fails here, so trailing commas are
            // refused.
            if (p_ == end_ || *p_ != '"') return false;
            const unsigned char* keyBegin = p_;
            bool escaped = false;
            if (!string(escaped)) return false;
            // The key with its quotes, as raw input bytes, for the callback or for json::parse.
            const std::string_view quoted(reinterpret_cast<const char*>(keyBegin), p_ - keyBegin);
            space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            space();
            const unsigned char* valueBegin = p_;
            if (!value()) return false;
            if (member != nullptr) {
                const std::string_view text(reinterpret_cast<const char*>(valueBegin),
                                            p_ - valueBegin);
                // Without escapes the bytes between the quotes already are the key, so a view into
                // the input is passed; with escapes json::parse decodes the quoted form into a
                // value that lives only through this if statement.
                if (!escaped) {
                    (*member)(quoted.substr(1, quoted.size() - 2), text);
                } else if (auto key = json::parse(quoted); key && key->is_string()) {
                    (*member)(key->get_ref<const std::string&>(), text);
                } else {
                    // A key that json::parse cannot read as a string fails the whole document.
                    return false;
                }
            }
            space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                --depth_;
                return true;
            }
            if (*p_++ != ',') return false;
            space();
        }
    }

    const unsigned char* p_;
    const unsigned char* const end_;
    // Open arrays and objects around p_; each successful close gives one back.
    int depth_ = 0;
};

}  // namespace

// A fresh Scan per call, so no cursor or depth carries over between documents.
bool JsonScanner::objectMembers(std::string_view bytes, const Member& member) {
    return Scan(bytes).document(member);
}

}  // namespace tolvane
