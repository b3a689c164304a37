/*
 * Splits URL text into scheme, host and port, path, query and fragment, and decodes the pieces
 * that callers read. split() first checks the characters and escapes of the whole text. It then
 * takes the scheme up to the first colon, the fragment after the first "#", and the query after
 * the first "?" before that. An authority is read only when "//" follows, and what remains is the
 * path. pathComponents, queryItems and firstValue work on the strings that split() returns, and
 * origin() builds on split() to give a lower-cased scheme and host with a port.
 */
#include "core/url.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tolvane::url {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    // Only called after isHex; OR-ing 0x20 folds 'A'-'F' onto 'a'-'f', so 'B' (0x42) becomes 'b'
    // (0x62) and yields 11.
    return (c | 0x20) - 'a' + 10;
}

// Web views hand over URLs with more than the strict set of characters unescaped; what no
// URL holds is a space or a control character.
bool allowed(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass, so raw UTF-8 in a URL is accepted without escaping; space, the C0
    // controls and DEL are not.
    return byte > 0x20 && byte != 0x7F;
}

bool validCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // A "%" needs two more bytes: in "%4" (size 2) i+2 is 2, not below the size, so the
            // text is rejected.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            // Skips the two digits so they are not checked again as plain characters.
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Parts> split(std::string_view text) {
    if (!validCharacters(text)) return std::nullopt;
    const auto colon = text.find(':');
    // The first colon anywhere is taken, so in "a/b:c" the scheme would be "a/b", which the check
    // below then rejects.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    const auto scheme = text.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
        }))
        return std::nullopt;
    Parts parts;
    parts.scheme = std::string(scheme);
    auto rest = text.substr(colon + 1);
    // The fragment is cut before the query, so "x:a#b?c" has the fragment "b?c" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        parts.query = std::string(rest.substr(mark + 1));
        rest = rest.substr(0, mark);
    }
    // Without "//" right after the colon there is no host at all, as in "mailto:a@b".
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        auto authority = rest.substr(0, slash);
        // The path keeps its leading "/"; an authority with no slash after it leaves the path
        // empty.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // Userinfo is dropped up to the last "@", so "u@v@h" leaves the host "h".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::string_view host = authority;
        std::optional<std::string_view> port;
        // A bracketed host keeps its brackets, and a port is accepted only directly after "]:".
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
        }
        if (port && !std::all_of(port->begin(), port->end(), isDigit)) return std::nullopt;
        parts.host = std::string(host);
        if (port) parts.port = std::string(*port);
    }
    parts.path = std::string(rest);
    return parts;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied through unchanged rather than rejected.
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> pieces;
    // The "/" piece alone marks an absolute path, because the loop drops every empty piece.
    if (!path.empty() && path.front() == '/') pieces.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        // Pieces are decoded after splitting, so "%2F" stays inside its piece. Tracing "/a//b/"
        // gives "/", "a", "b".
        if (end > start) pieces.push_back(percentDecode(path.substr(start, end - start)));
        start = end + 1;
    }
    return pieces;
}

// Empty items are kept, unlike empty path pieces: "a=1&&b" gives {a,1}, {"",none}, {b,none}. Name
// and value are split before decoding, so an escaped "=" in a name does not split it.
std::vector<QueryItem> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    if (query.empty()) return items;
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto item = query.substr(start, end - start);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos)
            items.push_back({percentDecode(item), std::nullopt});
        else
            items.push_back(
                {percentDecode(item.substr(0, equals)), percentDecode(item.substr(equals + 1))});
        start = end + 1;
    }
    return items;
}

std::optional<std::string> firstValue(const std::vector<QueryItem>& items, std::string_view name) {
    for (const auto& item : items) {
        // The first item with that name decides the result, even when it has no value and a later
        // item of the same name does.
        if (item.name == name) return item.value;
    }
    return std::nullopt;
}

std::optional<Origin> origin(std::string_view text) {
    const auto parts = split(text);
    if (!parts || !parts->host || parts->host->empty()) return std::nullopt;
    Origin o{text::asciiLower(parts->scheme), text::asciiLower(*parts->host), std::nullopt};
    if (!parts->port || parts->port->empty()) {
        if (o.scheme == "http" || o.scheme == "ws") o.port = 80;
        if (o.scheme == "https" || o.scheme == "wss") o.port = 443;
        return o;
    }
    // Capping the port at five digits keeps stoi within int. The port holds only digits, so stoi
    // cannot throw. "65536" passes this check and is refused below, while "00080" becomes 80.
    if (parts->port->size() > 5) return std::nullopt;
    const int value = std::stoi(*parts->port);
    if (value > 65535) return std::nullopt;
    o.port = value;
    return o;
}

}  // namespace tolvane::url
