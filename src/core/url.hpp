#pragma once
// URLs split into their parts as the generic syntax of RFC 3986 has them, without resolving
// against a base and without normalising: what a link, a page address or a navigation says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::url {

struct Parts {
    std::string scheme;                   // as written
    std::optional<std::string> host;      // present with an authority ("//"); may be empty
    std::optional<std::string> port;      // the digits after the host's ":", as written
    std::string path;                     // as written
    std::optional<std::string> query;     // after "?", without it
    std::optional<std::string> fragment;  // after "#", without it
};

// Nothing when the text is not a URL: no scheme, a space or control character, a "%"
// without two hexadecimal digits, or a port that is not digits.
std::optional<Parts> split(std::string_view text);

// "%XX" escapes turned into their bytes (the text is assumed valid, as split() checks).
std::string percentDecode(std::string_view text);

// The path's pieces, decoded: "/" first for an absolute path, empty pieces left out.
std::vector<std::string> pathComponents(std::string_view path);

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // nothing for an item without "="
    bool operator==(const QueryItem&) const = default;
};

// The query's items in order ("&" between items, the first "=" between name and value),
// decoded; "+" stays a plus sign.
std::vector<QueryItem> queryItems(std::string_view query);

// The origin of a page address: scheme and host in lower case, the port written or the
// scheme's default (none for schemes without one). Nothing without a host or with a port
// beyond 65535.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<int> port;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin(std::string_view text);

// The value of the first item of that exact name (nothing when there is none or it has no
// value).
std::optional<std::string> firstValue(const std::vector<QueryItem>& items, std::string_view name);

}  // namespace tolvane::url
