/*
 * UTF-8 helpers: decoding, validating and lossy repair, classifying and trimming code points,
 * ASCII tests, and counting or cutting text by grapheme clusters. decodeOne is the decoder the
 * rest share; it stops an invalid sequence at its longest valid prefix, so decodeUtf8Lossy and the
 * trims see each such prefix as one U+FFFD. graphemeCount, graphemePrefix and graphemeSuffix
 * repair the text first, then walk ICU's root-locale character break iterator over a UTF-8 UText,
 * whose boundaries are byte offsets. Classes beyond ASCII come from ICU's general category.
 */
#include "core/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace tolvane::text {

namespace {

// Decodes one code point; an invalid sequence consumes its maximal valid prefix (at least
// one byte) and reports false.
bool decodeOne(std::string_view s, std::size_t& pos, char32_t& out) {
    // pos must be below s.size(); every caller checks before calling.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        out = b0;
        return true;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        ++pos;
        out = 0xFFFD;
        return false;
    }
    // Keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x3F >> extra);
    std::size_t i = pos + 1;
    for (int k = 0; k < extra; ++k, ++i) {
        if (i >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[i]);
        // Only the first continuation byte uses the range narrowed by the lead byte.
        if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
        cp = (cp << 6) | (b & 0x3F);
        if (k == extra - 1) {
            pos = i + 1;
            out = cp;
            return true;
        }
    }
    // Stops at the byte that broke the sequence so it is decoded afresh: E2 82 41 consumes E2 82,
    // then reads 41 as 'A'.
    pos = i;
    out = 0xFFFD;
    return false;
}

}  // namespace

// Gives U+FFFD for an invalid prefix and always advances pos by at least one byte, so loops over
// it end.
char32_t decodeAt(std::string_view s, std::size_t& pos) {
    char32_t c;
    decodeOne(s, pos, c);
    return c;
}

// Picks the one- to four-byte form by range; U+20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t pos = 0;
    char32_t c;
    while (pos < bytes.size()) {
        // Runs of ASCII, the bulk of most text, are checked eight bytes at a time.
        while (pos + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, 8);
            // A high bit in any lane means a non-ASCII byte; the bytewise decode takes over from
            // here.
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        if (pos >= bytes.size()) break;
        if (!decodeOne(bytes, pos, c)) return false;
    }
    return true;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    // Valid input comes back unchanged without decoding.
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    // Each bad prefix of one to three bytes becomes three bytes of U+FFFD, so the output may grow
    // past this reserve.
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) appendUtf8(out, decodeAt(bytes, pos));
    return out;
}

bool isHorizontalSpace(char32_t c) {
    if (c == U'\t' || c == U' ') return true;
    if (c < 0x80) return false;
    // Beyond ASCII, a space is any space separator, such as U+00A0 or U+3000.
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isControlCharacter(char32_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) return false;
    auto type = u_charType(static_cast<UChar32>(c));
    // Format characters count too, so U+200B and U+202E are reported.
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool hasControlCharacter(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // Invalid bytes decode to U+FFFD, which is neither class, so they do not count.
        if (isControlCharacter(decodeAt(utf8, pos))) return true;
    }
    return false;
}

namespace {

bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

template <typename Pred>
std::string_view trimWith(std::string_view text, Pred drop) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        char32_t c = decodeAt(text, next);
        if (!drop(c)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Walks back over at most three continuation bytes; if decoding from there does not end
        // exactly at end, the tail is no single valid code point and trimming stops.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        std::size_t probe = start;
        char32_t c = decodeAt(text, probe);
        if (probe != end || !drop(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trimSpaces(std::string_view text) {
    return trimWith(text, isHorizontalSpace);
}

std::string_view trimSpacesAndNewlines(std::string_view text) {
    return trimWith(text, [](char32_t c) { return isHorizontalSpace(c) || isLineBreak(c); });
}

std::string_view trimWhere(std::string_view text, bool (*drop)(char32_t)) {
    return trimWith(text, drop);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps, so a prefix longer than text compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool allAsciiDigits(std::string_view text) {
    // Empty text fails each of these tests.
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool allLowerHex(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool allAsciiAlnum(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

namespace {

// Owns the UText and iterator; ok is false when either could not be made, and callers then fall
// back to byte counts. The UText reads the bytes in place, so they must outlive this.
struct Breaks {
    UText* utext = nullptr;
    std::unique_ptr<icu::BreakIterator> it;
    bool ok = false;
    explicit Breaks(std::string_view utf8) {
        UErrorCode status = U_ZERO_ERROR;
        utext = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
        if (U_FAILURE(status)) return;
        it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) return;
        it->setText(utext, status);
        ok = U_SUCCESS(status);
    }
    ~Breaks() {
        if (utext) utext_close(utext);
    }
};

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    // In ASCII every character stands alone except CR LF, which is one cluster; no break
    // iterator is needed for the common case.
    bool ascii = true;
    std::size_t crlf = 0;
    for (std::size_t i = 0; i < utf8.size() && ascii; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        ascii = c < 0x80;
        // Counts each LF right after CR; "a\r\nb" is 4 bytes and 3 clusters.
        crlf += (c == '\n' && i > 0 && utf8[i - 1] == '\r');
    }
    if (ascii) return utf8.size() - crlf;
    // Counting runs over repaired text, so each bad prefix counts as one U+FFFD.
    std::string valid = decodeUtf8Lossy(utf8);
    Breaks b(valid);
    if (!b.ok) return valid.size();
    std::size_t count = 0;
    // Each step past the first boundary closes one cluster.
    for (int32_t p = b.it->first(); (p = b.it->next()) != icu::BreakIterator::DONE;) ++count;
    return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
    std::string valid = decodeUtf8Lossy(utf8);
    if (count == 0) return {};
    Breaks b(valid);
    // Without an iterator the prefix is cut by bytes.
    if (!b.ok) return valid.substr(0, count);
    std::size_t seen = 0;
    int32_t end = 0;
    for (int32_t p = b.it->first(); (p = b.it->next()) != icu::BreakIterator::DONE;) {
        end = p;
        // With fewer clusters than count, end stays at the last boundary and the whole text is
        // returned.
        if (++seen == count) break;
    }
    // With UTF-8 UText the break positions are byte offsets.
    return valid.substr(0, static_cast<std::size_t>(end));
}

std::size_t graphemeSuffixStart(std::string_view utf8, std::size_t count) {
    // A byte offset into utf8: count 0 gives its end, a count beyond the clusters present gives 0,
    // and so does a failed iterator.
    if (count == 0) return utf8.size();
    Breaks b(utf8);
    if (!b.ok) return 0;
    std::size_t seen = 0;
    int32_t start = b.it->last();
    for (int32_t p; (p = b.it->previous()) != icu::BreakIterator::DONE;) {
        start = p;
        if (++seen == count) break;
    }
    return static_cast<std::size_t>(start);
}

std::string graphemeSuffix(std::string_view utf8, std::size_t count) {
    std::string valid = decodeUtf8Lossy(utf8);
    // The offset is taken on the repaired text, so it falls in the same string it cuts.
    return valid.substr(graphemeSuffixStart(valid, count));
}

}  // namespace tolvane::text
