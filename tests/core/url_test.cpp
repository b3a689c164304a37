// URLs split as written: parts, decoded path pieces and query items.
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Fields left at their defaults in an invalid case are never read, because the loop stops when
// has_value is false. For host, port and query, nullopt means the part is absent, while "" means
// it is present but empty, as in "h:/" and a trailing "?". User info is dropped, brackets stay on
// an IPv6 host, and letter case and percent escapes stay as written.
TEST(Url, Split) {
    struct Case {
        const char* text;
        bool valid;
        const char* scheme = "";
        std::optional<std::string> host = std::nullopt;
        std::optional<std::string> port = std::nullopt;
        const char* path = "";
        std::optional<std::string> query = std::nullopt;
        std::optional<std::string> fragment = std::nullopt;
    };
    const Case cases[] = {
        {"tolvane-mirelot://RECORD/abc?library=x#f", true, "tolvane-mirelot", "RECORD",
         std::nullopt, "/abc", "library=x", "f"},
        {"http://u:p@127.0.0.1:3218/a/b?", true, "http", "127.0.0.1", "3218", "/a/b", ""},
        {"http://[::1]:80", true, "http", "[::1]", "80", ""},
        {"http://h:/", true, "http", "h", "", "/"},
        {"mailto:someone@example.org", true, "mailto", std::nullopt, std::nullopt,
         "someone@example.org"},
        {"tolvane-mirelot:record/x", true, "tolvane-mirelot", std::nullopt, std::nullopt,
         "record/x"},
        {"x://h/%41%2f", true, "x", "h", std::nullopt, "/%41%2f"},
        {"no scheme", false},
        {"/relative/path", false},
        {"1http://h/", false},
        {"http://h/a b", false},
        {"http://h/%4", false},
        {"http://h/%zz", false},
        {"http://h:8a/", false},
        {"http://[::1/", false},
        {"http://h/\xC3\xA9|{}", true, "http", "h", std::nullopt, "/\xC3\xA9|{}"},
        {"http://h/\tx", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto parts = url::split(c.text);
        ASSERT_EQ(parts.has_value(), c.valid) << c.text;
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.scheme) << c.text;
        EXPECT_EQ(parts->host, c.host) << c.text;
        EXPECT_EQ(parts->port, c.port) << c.text;
        EXPECT_EQ(parts->path, c.path) << c.text;
        EXPECT_EQ(parts->query, c.query) << c.text;
        EXPECT_EQ(parts->fragment, c.fragment) << c.text;
    }
}

TEST(Url, PathPiecesAndQueryItems) {
    // pathComponents keeps a leading "/" as its own piece and drops empty segments, including the
    // trailing one. It decodes escapes inside a piece, so "%2F" stays within "d/e" instead of
    // splitting it.
    EXPECT_EQ(url::pathComponents("/abc//d%2Fe/"), (std::vector<std::string>{"/", "abc", "d/e"}));
    EXPECT_EQ(url::pathComponents("a/b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(url::pathComponents(""), std::vector<std::string>{});
    using Item = url::QueryItem;
    // queryItems percent-decodes but leaves "+" alone. A name with no "=" gets nullopt, while "e="
    // gets "". Duplicates and an empty name are kept in order.
    EXPECT_EQ(url::queryItems("library=a%20b&x&=v&library=2&plus=a+b&e="),
              (std::vector<Item>{{"library", "a b"},
                                 {"x", std::nullopt},
                                 {"", "v"},
                                 {"library", "2"},
                                 {"plus", "a+b"},
                                 {"e", ""}}));
    EXPECT_EQ(url::queryItems(""), std::vector<Item>{});
    const auto items = url::queryItems("page&page=3&ruleset=srd");
    // firstValue stops at the first item with the name, even when that item has no value. Names
    // are compared case by case.
    EXPECT_EQ(url::firstValue(items, "page"), std::nullopt);  // the first has no value
    EXPECT_EQ(url::firstValue(items, "ruleset"), "srd");
    EXPECT_EQ(url::firstValue(items, "Ruleset"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
