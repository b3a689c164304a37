/*
 * Reads the shared appearance file and rewrites pages to carry its choice. fileURL picks the path
 * from the environment or the suite folder. current reads that path with a size cap, and
 * choiceFrom checks the JSON, so every failure falls back to "system". applyToHTML finds the first
 * root html tag by hand, strips any valued data-appearance attribute from it, and adds one for
 * light or dark. The anonymous helpers scan attributes with the same idea of white space as the
 * page's own regular expressions.
 */
#include "suite/suite_appearance.hpp"

#include <pwd.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tolvane {

namespace fs = std::filesystem;

const std::vector<std::string>& SuiteAppearance::values() {
    // choiceFrom returns entries of this list, so any choice it yields is one of these three
    // strings.
    static const std::vector<std::string> list{"system", "light", "dark"};
    return list;
}

namespace {

fs::path expandTilde(const std::string& path) {
    // Only a leading "~" is expanded: "~" or "~/x" uses the current home folder, and "~name/x"
    // looks name up in the password database.
    if (path.empty() || path[0] != '~') return path;
    std::size_t slash = path.find('/');
    // For "~svc/a/b" this gives user "svc" and rest "a/b"; for "~" both are empty.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    fs::path home;
    if (user.empty()) {
        home = files::homeFolder();
    } else if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        return path;  // an unknown user leaves the path as written
    }
    // An empty rest returns the home folder itself, so "~" and "~/" give the same path.
    return rest.empty() ? home : home / rest;
}

bool isWordByte(char c) {
    // Bytes at or above 0x80 count as word bytes, so a non-ASCII letter right after "<html" also
    // stops it being taken as the root tag.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool equalsIgnoringAsciiCase(std::string_view text, std::size_t at, std::string_view lower) {
    if (text.size() - at < lower.size() || at > text.size()) return false;
    // Only the slice of text is lower-cased, so `lower` must already be lower case.
    return text::asciiLower(text.substr(at, lower.size())) == lower;
}

// White space as the page's regular expressions see it.
std::size_t spaceRun(std::string_view text, std::size_t at) {
    // Decodes one code point at a time and counts the bytes it covers, so multi-byte spaces such
    // as U+2028 are counted at their full length; zero means no space starts at `at`.
    std::size_t end = at;
    while (end < text.size()) {
        std::size_t next = end;
        char32_t c = text::decodeAt(text, next);
        bool space = text::isHorizontalSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 ||
                     c == 0x2028 || c == 0x2029;
        if (!space) break;
        end = next;
    }
    return end - at;
}

// Removes every valued data-appearance attribute (with the white space before it).
std::string removeAppearanceAttributes(std::string_view inner) {
    // Example: " lang=en data-appearance = 'dark' x" becomes " lang=en x", with the space before
    // the attribute removed along with it.
    static constexpr std::string_view name = "data-appearance";
    std::string out;
    std::size_t i = 0;
    while (i < inner.size()) {
        std::size_t spaces = spaceRun(inner, i);
        // An attribute is only matched after white space, so a name joined to the text before it
        // is copied through unchanged.
        if (spaces == 0) {
            out.push_back(inner[i++]);
            continue;
        }
        std::size_t p = i + spaces;
        std::size_t matchEnd = 0;
        if (equalsIgnoringAsciiCase(inner, p, name)) {
            p += name.size();
            p += spaceRun(inner, p);
            // A bare data-appearance with no "=" is left in place, because only valued attributes
            // are removed.
            if (p < inner.size() && inner[p] == '=') {
                ++p;
                p += spaceRun(inner, p);
                if (p < inner.size()) {
                    char q = inner[p];
                    std::size_t close =
                        (q == '"' || q == '\'') ? inner.find(q, p + 1) : std::string_view::npos;
                    // A quoted value ends at the next matching quote; an unclosed quote falls to
                    // the unquoted rule, which reads up to the next white space.
                    if (close != std::string_view::npos) {
                        matchEnd = close + 1;
                    } else {
                        std::size_t e = p;
                        while (e < inner.size() && spaceRun(inner, e) == 0) ++e;
                        if (e > p) matchEnd = e;
                    }
                }
            }
        }
        if (matchEnd) {
            i = matchEnd;
        } else {
            // With no match only the white space is copied, and the next pass copies the byte
            // after it.
            out.append(inner.substr(i, spaces));
            i += spaces;
        }
    }
    return out;
}

}  // namespace

fs::path SuiteAppearance::fileURL() {
    if (const char* value = std::getenv("TOLVANE_APPEARANCE_FILE")) {
        std::string trimmed(text::trimSpacesAndNewlines(value));
        if (!trimmed.empty()) {
            fs::path path = expandTilde(trimmed);
            // A relative path is joined to the working directory; if that cannot be read,
            // current_path(ec) returns an empty path and the relative path stays as it is.
            if (path.is_relative()) {
                std::error_code ec;
                path = fs::current_path(ec) / path;
            }
            // Resolves "." and ".." by text alone, without touching the disk.
            return path.lexically_normal();
        }
    }
    return files::suiteFolder() / "appearance.json";
}

std::string SuiteAppearance::choiceFrom(std::string_view bytes) {
    auto document = json::parse(bytes);
    // Bad JSON, a non-object, a version other than exactly 1, or a missing or unknown appearance
    // each yield "system".
    if (!document || !document->is_object()) return "system";
    auto version = json::number(*document, "version");
    if (!version || *version != 1.0) return "system";
    auto appearance = json::string(*document, "appearance");
    if (!appearance) return "system";
    for (const auto& v : values()) {
        if (v == *appearance) return v;
    }
    return "system";
}

std::string SuiteAppearance::current() {
    // Only a regular file of bounded size is read, so that a path naming a device or a pipe
    // cannot block or exhaust the thread that asks.
    auto read = files::readRegularFile(fileURL(), fileLimit);
    // A failed read, such as a missing, non-regular or over-limit file, gives "system".
    if (!read.bytes) return "system";
    return choiceFrom(*read.bytes);
}

std::string SuiteAppearance::applyToHTML(std::string_view html, std::string_view appearance) {
    std::size_t from = 0;
    while (true) {
        std::size_t at = std::string_view::npos;
        // Tries every '<' from `from` for a case-insensitive "<html" and stops at the first hit.
        for (std::size_t i = html.find('<', from); i != std::string_view::npos;
             i = html.find('<', i + 1)) {
            if (equalsIgnoringAsciiCase(html, i, "<html")) {
                at = i;
                break;
            }
        }
        if (at == std::string_view::npos) return std::string(html);
        // 5 is the length of "<html".
        std::size_t afterName = at + 5;
        if (afterName < html.size() && isWordByte(html[afterName])) {
            // Restarting one byte later skips this tag, so in "<htmlx><html lang=x>" the second
            // tag is the one rewritten.
            from = at + 1;  // "<htmlx" is not a root tag
            continue;
        }
        std::size_t close = html.find('>', afterName);
        // A tag with no closing '>' leaves the page unchanged.
        if (close == std::string_view::npos) return std::string(html);
        std::string tag = "<html";
        // For "<HTML lang=en data-appearance=dark>" with "light" this gives "<html lang=en
        // data-appearance="light">", with the tag name lower-cased.
        tag += removeAppearanceAttributes(html.substr(afterName, close - afterName));
        // Any other appearance, such as "system", only removes the attribute.
        if (appearance == "light" || appearance == "dark") {
            tag += " data-appearance=\"";
            tag += appearance;
            tag += '"';
        }
        tag += '>';
        std::string out;
        // 32 spare bytes cover the added attribute, which is at most 24 bytes.
        out.reserve(html.size() + 32);
        out.append(html.substr(0, at));
        out.append(tag);
        out.append(html.substr(close + 1));
        return out;
    }
}

std::string SuiteAppearance::responseBody() {
    // The choice is always one of values(), and none of them needs JSON escaping.
    return "{\"appearance\":\"" + current() + "\"}";
}

}  // namespace tolvane
