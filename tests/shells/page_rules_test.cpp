// What a shell does with what its page and other programs hand it: links, navigations and
// rules references, downloads, the microphone and the hidden page's features.
#include <gtest/gtest.h>

#include "shells/deep_link.hpp"
#include "shells/download_tracker.hpp"
#include "shells/navigation_policy.hpp"
#include "shells/voice_rules.hpp"

namespace tolvane::shells {
namespace {

// upper and lower are one identifier in two letter cases; mixed is a different identifier with
// both cases inside it.
const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string mixed = "7c9e6679-7425-40DE-944b-e07fc1f90ae7";

// The scheme and host match without regard to case, and both ids are kept as written, e.g.
// DeepLink{mixed, lower}. Path pieces after the record id are ignored. The first "library"
// parameter decides: a good one wins over a later bad one, and a bad first one fails the link. The
// parameter name is case-sensitive, and a value-less, missing or fragment-only library gives
// nothing. A wrong host or scheme, a missing "//", trailing characters or a space also give
// nothing. Percent escapes are decoded before the ids are checked.
TEST(DeepLinks, Mirelot) {
    const auto config = ShellConfig::mirelot();
    struct Case {
        std::string text;
        std::optional<DeepLink> link;
    };
    const std::vector<Case> cases = {
        {"tolvane-mirelot://record/" + upper + "?library=" + mixed, DeepLink{upper, mixed}},
        {"Tolvane-Mirelot://RECORD/" + mixed + "?library=" + lower, DeepLink{mixed, lower}},
        {"tolvane-mirelot://record/" + upper + "/more/pieces?library=" + mixed,
         DeepLink{upper, mixed}},
        {"tolvane-mirelot://record/" + upper + "?x=1&library=" + mixed + "&library=bad",
         DeepLink{upper, mixed}},
        {"tolvane-mirelot://record/" + upper + "?library=bad&library=" + mixed, std::nullopt},
        {"tolvane-mirelot://record/" + upper + "?Library=" + mixed, std::nullopt},
        {"tolvane-mirelot://record/" + upper + "?library", std::nullopt},
        {"tolvane-mirelot://record/" + upper, std::nullopt},
        {"tolvane-mirelot://record/" + upper + "#library=" + mixed, std::nullopt},
        {"tolvane-mirelot://record/not-a-uuid?library=" + mixed, std::nullopt},
        {"tolvane-mirelot://record/?library=" + mixed, std::nullopt},
        {"tolvane-mirelot://item/" + upper + "?library=" + mixed, std::nullopt},
        {"tolvane-pellucar://record/" + upper + "?library=" + mixed, std::nullopt},
        {"tolvane-mirelot:record/" + upper + "?library=" + mixed, std::nullopt},
        {"tolvane-mirelot://record/" + upper + "?library=" + mixed + "x", std::nullopt},
        {"tolvane-mirelot://record/" + upper + " ?library=" + mixed, std::nullopt},
        // Escaped digits are read as the digits they stand for.
        {"tolvane-mirelot://record/%30F8FAD5B-D9CB-469F-A165-70867728950E?library=%37c9e6679-"
         "7425-40DE-944b-e07fc1f90ae7",
         DeepLink{upper, mixed}},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDeepLink(config, c.text), c.link) << c.text;
}

// Pellucar lowers the item id and ignores the query and fragment, so library stays empty. An id
// one character short (upper.substr(1)) is rejected. Lyrrow accepts no deep link, even a
// well-formed item link.
TEST(DeepLinks, PellucarAndLyrrow) {
    const auto config = ShellConfig::pellucar();
    struct Case {
        std::string text;
        std::optional<DeepLink> link;
    };
    const std::vector<Case> cases = {
        {"tolvane-pellucar://item/" + upper, DeepLink{lower, std::nullopt}},
        {"TOLVANE-PELLUCAR://Item/" + upper + "?library=x#frag", DeepLink{lower, std::nullopt}},
        {"tolvane-pellucar://item/" + lower + "/extra", DeepLink{lower, std::nullopt}},
        {"tolvane-pellucar://item/", std::nullopt},
        {"tolvane-pellucar://record/" + upper, std::nullopt},
        {"tolvane-pellucar://item/" + upper.substr(1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDeepLink(config, c.text), c.link) << c.text;
    EXPECT_EQ(parseDeepLink(ShellConfig::lyrrow(), "tolvane-lyrrow://item/" + upper), std::nullopt);
}

// With a library, the library goes into the query and the record into the fragment. Without one,
// the item goes into the query. The base's own query and fragment are dropped, while a trailing
// "/" path is kept.
TEST(DeepLinks, PagesTheyOpen) {
    EXPECT_EQ(deepLinkPage("http://127.0.0.1:3218", {upper, mixed}),
              "http://127.0.0.1:3218?library=" + mixed + "#record=" + upper);
    EXPECT_EQ(deepLinkPage("http://127.0.0.1:3219", {lower, std::nullopt}),
              "http://127.0.0.1:3219?item=" + lower);
    EXPECT_EQ(deepLinkPage("http://127.0.0.1:3219/?old=1#x", {lower, std::nullopt}),
              "http://127.0.0.1:3219/?item=" + lower);
}

// "decision | browser | default application | rules document"
std::string describe(const NavigationOutcome& o) {
    // Indexing by the cast decision relies on the enum ordering cancel, allow, download.
    const char* decisions[] = {"cancel", "allow", "download"};
    std::string text = decisions[static_cast<int>(o.decision)];
    if (o.openInBrowser) text += " | browser " + *o.openInBrowser;
    if (o.openWithDefaultApplication) text += " | open " + o.openWithDefaultApplication->string();
    if (o.openRules) {
        text += " | rules " + o.openRules->file.string() + " \"" + o.openRules->title + "\" ";
        text += o.openRules->page ? std::to_string(*o.openRules->page) : "-";
    }
    return text;
}

// Any Mirelot navigation to the rules route on its own origin is cancelled and the local PDF is
// opened. A first ruleset of exactly "srd-5.1" picks the 5.1 file; any other value, other case or
// absence picks 5.2.1. The page comes from the query's page value when it parses, even if
// negative. An unparsable value ("abc") gives no page and the fragment is not consulted. A bare
// "?page" falls back to the fragment's page.
TEST(Navigation, Decisions) {
    const auto mirelot = ShellConfig::mirelot(), pellucar = ShellConfig::pellucar(),
               lyrrow = ShellConfig::lyrrow();
    const std::string pdf51 = "/res/suite/docs/rules/dnd-5.1/SRD_CC_v5.1.pdf";
    const std::string pdf521 = "/res/suite/docs/rules/dnd-5.5e/SRD_CC_v5.2.1.pdf";
    const std::string title51 = "\"Tolvane Mirelot: SRD 5.1 (D&D 5E)\"";
    const std::string title521 = "\"Tolvane Mirelot: SRD 5.2.1 (D&D 5.5E)\"";
    const std::string route = "http://127.0.0.1:3218/api/srd/source.pdf";
    struct Case {
        const ShellConfig* config;
        std::optional<std::string> url;
        // download marks a download request, a false targetFrame marks a new-window action, and
        // link marks a link click.
        bool download, targetFrame, link;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The rules route.
        {&mirelot, route + "?ruleset=srd-5.1&page=12", false, true, true,
         "cancel | rules " + pdf51 + " " + title51 + " 12"},
        {&mirelot, route + "?ruleset=SRD-5.1", false, true, true,
         "cancel | rules " + pdf521 + " " + title521 + " -"},
        {&mirelot, route + "?ruleset=other", false, true, false,
         "cancel | rules " + pdf521 + " " + title521 + " -"},
        {&mirelot, route, false, false, false, "cancel | rules " + pdf521 + " " + title521 + " -"},
        {&mirelot, route + "?ruleset=srd-5.1&ruleset=x#page=7", false, true, true,
         "cancel | rules " + pdf51 + " " + title51 + " 7"},
        {&mirelot, route + "?page=3#page=7", false, true, true,
         "cancel | rules " + pdf521 + " " + title521 + " 3"},
        {&mirelot, route + "?page=abc#page=7", false, true, true,
         "cancel | rules " + pdf521 + " " + title521 + " -"},
        {&mirelot, route + "?page#page=7", false, true, true,
         "cancel | rules " + pdf521 + " " + title521 + " 7"},
        {&mirelot, route + "?page=-3", false, true, true,
         "cancel | rules " + pdf521 + " " + title521 + " -3"},
        {&mirelot, route + "?page=+5", true, true, true,
         "cancel | rules " + pdf521 + " " + title521 + " 5"},
        {&pellucar, "http://127.0.0.1:3219/api/srd/source.pdf?ruleset=srd-5.1#page=2", false, true,
         true, "cancel | open " + pdf521},
        {&lyrrow, "http://127.0.0.1:3211/api/srd/source.pdf", false, true, true, "allow"},
        {&mirelot, "http://127.0.0.1:3219/api/srd/source.pdf", false, true, true,
         "cancel | browser http://127.0.0.1:3219/api/srd/source.pdf"},
        // Local or not.
        {&mirelot, "http://127.0.0.1:3218/?library=x", false, true, true, "allow"},
        {&mirelot, "http://127.0.0.1:3218/", false, true, false, "allow"},
        {&mirelot, "http://localhost:3218/", false, true, true,
         "cancel | browser http://localhost:3218/"},
        {&mirelot, "http://127.0.0.1/", false, true, true, "cancel | browser http://127.0.0.1/"},
        {&mirelot, "http://127.0.0.1:3219/", false, true, true,
         "cancel | browser http://127.0.0.1:3219/"},
        {&mirelot, "https://127.0.0.1:3218/", false, true, true,
         "cancel | browser https://127.0.0.1:3218/"},
        {&mirelot, "http://localhost:3218/", false, true, false, "cancel"},  // not a link click
        // New-window actions to the own page.
        {&mirelot, "http://127.0.0.1:3218/other", false, false, true,
         "cancel | browser http://127.0.0.1:3218/other"},
        {&pellucar, "http://127.0.0.1:3219/other", false, false, true,
         "cancel | browser http://127.0.0.1:3219/other"},
        {&lyrrow, "http://127.0.0.1:3211/other", false, false, true, "allow"},
        // Downloads.
        {&mirelot, "blob:http://127.0.0.1:3218/abc", true, true, true, "download"},
        {&mirelot, "http://127.0.0.1:3218/export.json", true, true, true, "download"},
        {&mirelot, "https://example.org/file.zip", true, true, true,
         "cancel | browser https://example.org/file.zip"},
        {&mirelot, "https://example.org/file.zip", true, true, false, "cancel"},
        {&mirelot, "data:text/plain,x", true, true, true, "cancel"},
        // Other schemes.
        {&mirelot, "blob:http://127.0.0.1:3218/abc", false, true, true, "cancel"},
        {&mirelot, "data:text/html,x", false, true, true, "cancel"},
        {&mirelot, "about:blank", false, true, true, "cancel"},
        {&mirelot, "file:///etc/passwd", false, true, true, "cancel"},
        {&mirelot, "mailto:gm@example.org", false, true, true, "cancel"},
        {&mirelot, std::nullopt, false, true, true, "cancel"},
        {&mirelot, "not a url", false, true, true, "cancel"},
    };
    // "/res" is the resource root that prefixes every rules PDF path in the expected text.
    for (const auto& c : cases) {
        const auto outcome =
            decideNavigation(*c.config, {c.url, c.download, c.targetFrame, c.link}, "/res");
        EXPECT_EQ(describe(outcome), c.expected) << c.config->name << " " << c.url.value_or("-");
    }
    // Without resources the rules route is a local address like any other.
    EXPECT_EQ(describe(decideNavigation(mirelot, {route, false, true, true}, std::nullopt)),
              "allow");
    // With no resource root the route is an ordinary own-origin address: it is allowed in place,
    // but a new-window action sends it to the browser.
    EXPECT_EQ(describe(decideNavigation(mirelot, {route, false, false, true}, std::nullopt)),
              "cancel | browser " + route);
}

TEST(Navigation, PageNumbers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> number;
    };
    const Case cases[] = {
        {"12", 12},
        {"+5", 5},
        {"-3", -3},
        {"0", 0},
        {"007", 7},
        {"", {}},
        {" 5", {}},
        {"5 ", {}},
        {"5x", {}},
        {"+", {}},
        {"-", {}},
        {"+-5", {}},
        {"--5", {}},
        {"99999999999999999999", {}},
        {"9223372036854775807", 9223372036854775807LL},
    };
    // A page number must be the whole string: one optional sign, then digits, with leading zeros
    // allowed. Whitespace, trailing letters, a lone sign or a double sign give nothing. So does a
    // value above 9223372036854775807, the int64 maximum, rather than wrapping.
    for (const auto& c : cases) EXPECT_EQ(readPageNumber(c.text), c.number) << c.text;
    // pageIndex turns a 1-based page into a 0-based index only when the page lies in 1..count,
    // e.g. page 2 of 2 gives 1. Zero, negatives, pages past the count and a missing page give
    // nothing.
    EXPECT_EQ(pageIndex(1, 2), 0);
    EXPECT_EQ(pageIndex(2, 2), 1);
    EXPECT_EQ(pageIndex(3, 2), std::nullopt);
    EXPECT_EQ(pageIndex(0, 2), std::nullopt);
    EXPECT_EQ(pageIndex(-1, 2), std::nullopt);
    EXPECT_EQ(pageIndex(std::nullopt, 2), std::nullopt);
    // The int64 maximum against a count of 300 must still come back empty, without overflowing.
    EXPECT_EQ(pageIndex(9223372036854775807LL, 300), std::nullopt);
}

// A file system that records what the tracker does and fails renames on request.
struct RecordedFiles {
    std::vector<std::string> calls;
    std::error_code renameError;
    // Both lambdas capture this, so a RecordedFiles must outlive any tracker given its system().
    // The rename returns renameError, and the default empty code counts as success.
    DownloadTracker::FileSystem system() {
        return {[this](const std::filesystem::path& from, const std::filesystem::path& to) {
                    calls.push_back("rename " + from.string() + " " + to.string());
                    return renameError;
                },
                [this](const std::filesystem::path& file) {
                    calls.push_back("remove " + file.string());
                }};
    }
};

// The temporary sits in the destination's folder, named prefix + generated id + suffix. finished
// renames it onto the destination and returns nullopt on success. The entry is then gone, so a
// second report makes no file call.
TEST(Downloads, HiddenFileBesideTheDestinationThenPutInPlace) {
    RecordedFiles files;
    DownloadTracker tracker(".mirelot-", ".download", files.system(), [] { return upper; });
    const auto temporary = tracker.destinationChosen(1, "/home/gm/Exports/creatures.json");
    EXPECT_EQ(temporary, "/home/gm/Exports/.mirelot-" + upper + ".download");
    EXPECT_EQ(tracker.finished(1), std::nullopt);
    EXPECT_EQ(files.calls, std::vector<std::string>{"rename /home/gm/Exports/.mirelot-" + upper +
                                                    ".download /home/gm/Exports/creatures.json"});
    EXPECT_EQ(tracker.finished(1), std::nullopt);  // a second report finds nothing
    EXPECT_EQ(files.calls.size(), 1u);
}

// Each result is the message to show, or nullopt for nothing to show. Only a download given a
// destination has a temporary to remove.
TEST(Downloads, Failures) {
    const std::string temporary = "/d/.murmurel-" + upper + ".wav";
    struct Case {
        const char* name;
        std::function<std::vector<std::optional<std::string>>(DownloadTracker&, RecordedFiles&)>
            run;
        std::vector<std::optional<std::string>> shown;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"failed rename",
         [](DownloadTracker& t, RecordedFiles& f) {
             t.destinationChosen(1, "/d/a.wav");
             // The error is set after the destination is chosen, so only the rename at finish
             // fails. The message shown is the error code's text.
             f.renameError = std::make_error_code(std::errc::is_a_directory);
             return std::vector<std::optional<std::string>>{t.finished(1)};
         },
         {"Is a directory"},
         {"rename " + temporary + " /d/a.wav", "remove " + temporary}},
        {"failed, then finished",
         [](DownloadTracker& t, RecordedFiles&) {
             t.destinationChosen(1, "/d/a.wav");
             return std::vector<std::optional<std::string>>{t.failed(1, "Connection lost"),
                                                            t.finished(1)};
         },
         {"Connection lost", std::nullopt},
         {"remove " + temporary}},
        {"failed before a destination",
         [](DownloadTracker& t, RecordedFiles&) {
             return std::vector<std::optional<std::string>>{t.failed(1, "Not found")};
         },
         {"Not found"},
         {}},
        {"our own cancel (save chooser cancelled)",
         [](DownloadTracker& t, RecordedFiles&) {
             // cancelling marks a cancel the shell made itself, so the failure that follows shows
             // nothing.
             t.cancelling(1);
             return std::vector<std::optional<std::string>>{t.failed(1, "User cancelled"),
                                                            t.finished(1)};
         },
         {std::nullopt, std::nullopt},
         {}},
        {"quit mid-download",
         [](DownloadTracker& t, RecordedFiles& f) {
             t.destinationChosen(1, "/d/a.wav");
             // abandonAll passes each running download to the callback and removes its temporary.
             // Later failure and finish reports are silent.
             t.abandonAll(
                 [&](DownloadId id) { f.calls.push_back("cancel " + std::to_string(id)); });
             return std::vector<std::optional<std::string>>{t.failed(1, "User cancelled"),
                                                            t.finished(1)};
         },
         {std::nullopt, std::nullopt},
         {"cancel 1", "remove " + temporary}},
    };
    for (const auto& c : cases) {
        RecordedFiles files;
        DownloadTracker tracker(".murmurel-", ".wav", files.system(), [] { return upper; });
        EXPECT_EQ(c.run(tracker, files), c.shown) << c.name;
        EXPECT_EQ(files.calls, c.calls) << c.name;
        // Whatever path a case takes, id 1 must no longer be running.
        EXPECT_FALSE(tracker.running(1)) << c.name;
    }
}

// The default constructor uses the real file system. Finishing replaces an existing file
// (old.json) and creates a new one. Id 7 is reused once the previous download finished, and
// exactly two entries in the folder show that no temporary was left behind.
TEST(Downloads, RealFilesReplaceAndMove) {
    const auto folder = std::filesystem::temp_directory_path() / ("tolvane-dl-" + lower);
    std::filesystem::create_directories(folder);
    DownloadTracker tracker(".pellucar-", ".download");
    auto write = [](const std::filesystem::path& p, const char* text) {
        FILE* f = std::fopen(p.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
    };
    auto read = [](const std::filesystem::path& p) {
        // At most 64 bytes are read, which is enough for "downloaded".
        std::string text(64, '\0');
        FILE* f = std::fopen(p.c_str(), "r");
        text.resize(f ? std::fread(text.data(), 1, text.size(), f) : 0);
        if (f) std::fclose(f);
        return text;
    };
    write(folder / "old.json", "old");
    for (const char* name : {"old.json", "new.json"}) {
        const auto temporary = tracker.destinationChosen(7, folder / name);
        ASSERT_TRUE(temporary);
        // An rfind from position 0 that returns 0 is a starts-with test on the hidden prefix.
        EXPECT_EQ(temporary->filename().string().rfind(".pellucar-", 0), 0u);
        write(*temporary, "downloaded");
        EXPECT_EQ(tracker.finished(7), std::nullopt);
        EXPECT_EQ(read(folder / name), "downloaded");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
    std::filesystem::remove_all(folder);
}

// Lyrrow may ask only for audio without video, from a page on its exact own origin with any path.
// Mirelot never asks. featureCandidates capitalises the first letter and, when the name ends in
// "Enabled", also offers the name without that suffix. A name that is just "Enabled" yields only
// itself.
TEST(VoiceShell, MicrophoneAndHiddenPage) {
    const auto lyrrow = ShellConfig::lyrrow();
    struct Case {
        const char* page;
        bool audio, video, asks;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3211/", true, false, true},
        {"http://127.0.0.1:3211/voices?x=1", true, false, true},
        {"http://127.0.0.1:3211/", false, true, false},
        {"http://127.0.0.1:3211/", true, true, false},
        {"http://localhost:3211/", true, false, false},
        {"https://127.0.0.1:3211/", true, false, false},
        {"http://127.0.0.1:3218/", true, false, false},
        {"", true, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(microphoneMayAsk(lyrrow, c.page, c.audio, c.video), c.asks) << c.page;
    EXPECT_FALSE(microphoneMayAsk(ShellConfig::mirelot(), "http://127.0.0.1:3218/", true, false));
    EXPECT_EQ(microphoneAlert(lyrrow).message, "Allow Tolvane Lyrrow to use the microphone?");
    EXPECT_EQ(featureCandidates("hiddenPageDOMTimerThrottlingEnabled"),
              (std::vector<std::string>{"HiddenPageDOMTimerThrottlingEnabled",
                                        "HiddenPageDOMTimerThrottling"}));
    EXPECT_EQ(featureCandidates("Enabled"), std::vector<std::string>{"Enabled"});
}

}  // namespace
}  // namespace tolvane::shells
