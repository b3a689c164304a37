#pragma once
// Text helpers shared by every subsystem: UTF-8 checks, the white-space set that the
// system trims with, ASCII case folding, grapheme counts and whole-string matchers.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Decodes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// Horizontal white space: tab and every space separator (Unicode category Zs).
bool isHorizontalSpace(char32_t c);

// Control characters: Unicode categories Cc and Cf (line breaks, tabs, zero-width and
// direction marks such as U+200B, U+200D and U+202E).
bool isControlCharacter(char32_t c);
bool hasControlCharacter(std::string_view utf8);

// Trims horizontal white space from both ends.
std::string_view trimSpaces(std::string_view text);

// Trims horizontal white space and line breaks (LF, VT, FF, CR, NEL, U+2028, U+2029).
std::string_view trimSpacesAndNewlines(std::string_view text);

// Trims the code points for which `drop` holds from both ends.
std::string_view trimWhere(std::string_view text, bool (*drop)(char32_t));

std::string asciiLower(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Whole-string matchers: true only when every byte qualifies (and the text is not empty).
bool allAsciiDigits(std::string_view text);
bool allLowerHex(std::string_view text);
bool allAsciiAlnum(std::string_view text);

// Decodes one code point at `pos` (advancing it); invalid bytes give U+FFFD and advance one.
char32_t decodeAt(std::string_view bytes, std::size_t& pos);
void appendUtf8(std::string& out, char32_t c);

// Counts extended grapheme clusters (what a person calls characters).
std::size_t graphemeCount(std::string_view utf8);

// The first `count` extended grapheme clusters of the text.
std::string graphemePrefix(std::string_view utf8, std::size_t count);
// The last `count` extended grapheme clusters of the text.
std::string graphemeSuffix(std::string_view utf8, std::size_t count);
// Where the last `count` extended grapheme clusters of valid UTF-8 begin (0 when the text
// holds fewer). Only the end of the text is looked at.
std::size_t graphemeSuffixStart(std::string_view utf8, std::size_t count);

}  // namespace tolvane::text
