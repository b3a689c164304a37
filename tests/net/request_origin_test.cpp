/*
 * Pins three header checks. hostRefused guards program paths by Host. pageRequest wants the page's
 * mark, and for changes an own Origin. fromOtherPage flags a foreign origin or site. Header names
 * are lowercase.
 */
#include "net/request_origin.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(HostRefused, OnlyOwnHostsReachTheProgramsRoutes) {
    const struct {
        std::string path;
        std::optional<std::string> host;
        bool refused;
    } cases[] = {
        {"/api/x", "127.0.0.1:8766", false},
        {"/api/x", "LOCALHOST:8766", false},
        {"/mobile/state", "localhost:8766", false},
        {"/api/x", "localhost", true},
        {"/api/x", "127.0.0.1:8767", true},
        {"/api/x", "[::1]:8766", true},
        {"/api/x", "localhost.:8766", true},
        {"/api/x", "127.0.0.1:8766.", true},
        {"/api/x", std::nullopt, true},
        {"/mobile/x", "evil.example:8766", true},
        {"/index.html", "evil.example", false},
        {"/", std::nullopt, false},
        {"/API/x", "evil.example", false},
        {"/apix", "evil.example", false},
    };
    for (const auto& c : cases) {
        Headers headers;
        // Leaving Host out is refused on guarded paths.
        if (c.host) headers["host"] = *c.host;
        EXPECT_EQ(RequestOrigin::hostRefused(c.path, headers), c.refused)
            << c.path << " " << c.host.value_or("(none)");
    }
}

// The mark must be exactly 1. Changes also need the own http Origin, with the scheme in any case
// and no slash. A foreign Origin or a non-same-origin Sec-Fetch-Site refuses both kinds, while an
// empty one is ignored.
TEST(PageRequest, RequiresTheMarkAndAnOwnOriginForChanges) {
    const Headers mark{{"x-tolvane-fraymark", "1"}};
    auto with = [&](Headers extra) {
        Headers h = mark;
        h.insert(extra.begin(), extra.end());
        return h;
    };
    const struct {
        Headers headers;
        bool get, post;
    } cases[] = {
        {{}, false, false},
        {mark, true, false},
        {{{"x-tolvane-fraymark", "1 "}}, false, false},
        {{{"x-tolvane-fraymark", "01"}}, false, false},
        {{{"x-tolvane-fraymark", "true"}}, false, false},
        {with({{"origin", "http://localhost:8766"}}), true, true},
        {with({{"origin", "HTTP://127.0.0.1:8766"}}), true, true},
        {with({{"origin", "http://localhost:8766/"}}), false, false},
        {with({{"origin", "null"}}), false, false},
        {with({{"origin", "https://127.0.0.1:8766"}}), false, false},
        {with({{"origin", "http://127.0.0.1:8766"}, {"sec-fetch-site", "Same-Site"}}), false,
         false},
        {with({{"origin", "http://127.0.0.1:8766"}, {"sec-fetch-site", "cross-site"}}), false,
         false},
        {with({{"origin", "http://127.0.0.1:8766"}, {"sec-fetch-site", "same-origin"}}), true,
         true},
        {with({{"sec-fetch-site", ""}}), true, false},
    };
    for (const auto& c : cases) {
        // true selects the stricter rule for changing requests.
        EXPECT_EQ(RequestOrigin::pageRequest(c.headers, false), c.get);
        EXPECT_EQ(RequestOrigin::pageRequest(c.headers, true), c.post);
    }
}

// Any Origin but the own one, even null or empty, is foreign. So is a Sec-Fetch-Site other than
// same-origin or none. The mark plays no part.
TEST(FromOtherPage, OnlyAForeignOriginOrSiteSaysSo) {
    const struct {
        Headers headers;
        bool other;
    } cases[] = {
        {{}, false},
        {{{"x-tolvane-fraymark", "1"}}, false},
        {{{"origin", "http://127.0.0.1:8766"}}, false},
        {{{"origin", "HTTP://LOCALHOST:8766"}}, false},
        {{{"sec-fetch-site", "same-origin"}}, false},
        {{{"sec-fetch-site", "none"}}, false},
        {{{"origin", "http://127.0.0.1:9999"}}, true},
        {{{"origin", "null"}}, true},
        {{{"origin", ""}}, true},
        {{{"sec-fetch-site", "cross-site"}}, true},
        {{{"sec-fetch-site", "Same-Site"}, {"origin", "http://127.0.0.1:8766"}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestOrigin::fromOtherPage(c.headers), c.other);
    }
}

}  // namespace
}  // namespace tolvane
