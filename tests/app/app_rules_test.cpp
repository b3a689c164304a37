/*
 * Table-driven tests of AppRules and the activity and termination helpers. Each table row holds
 * inputs and the expected result, and a failure names the URL or the row index. They pin URL
 * origins, which pages, frames and requests are accepted, and how GM messages start and end the
 * activity hold. They also pin the order of shutdown steps, where Dravell is looked for, and the
 * exact texts of alerts, windows and menus. JournalHold records hold calls into a shared vector so
 * that a whole sequence, including its order, is compared at once.
 */
#include "app/app_rules.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Kind = MessageBody::Kind;

// The rows show several rules: scheme and host are lowercased, and the default port is 80 for
// http, 443 for https and none for other schemes. User info is dropped and IPv6 brackets are kept.
// A port above 65535, a port with letters, a URL without "//" and an empty host all give nothing.
TEST(PageOrigin, SchemeHostAndPort) {
    const struct {
        const char* url;
        std::optional<PageOrigin> origin;
    } cases[] = {
        {"http://127.0.0.1:8766", PageOrigin{"http", "127.0.0.1", 8766}},
        {"HTTP://127.0.0.1:8766/?view=player#x", PageOrigin{"http", "127.0.0.1", 8766}},
        {"http://user:pw@127.0.0.1:8766/", PageOrigin{"http", "127.0.0.1", 8766}},
        {"http://LocalHost/", PageOrigin{"http", "localhost", 80}},
        {"https://127.0.0.1/", PageOrigin{"https", "127.0.0.1", 443}},
        {"http://[::1]:8766/", PageOrigin{"http", "[::1]", 8766}},
        {"custom://127.0.0.1/", PageOrigin{"custom", "127.0.0.1", std::nullopt}},
        {"http://127.0.0.1:99999/", std::nullopt},
        {"http://127.0.0.1:87a6/", std::nullopt},
        {"about:blank", std::nullopt},
        {"http:///path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pageOrigin(c.url), c.origin) << c.url;
}

TEST(ScriptMessages, HeardOnlyFromMainFramesOfOurPages) {
    const struct {
        bool mainFrame;
        const char* page;
        bool heard;
    } cases[] = {
        {true, "http://127.0.0.1:8766/", true},
        {true, "http://127.0.0.1:8766/?view=player", true},
        {true, "https://127.0.0.1:8766/", true},  // the scheme is not examined
        {false, "http://127.0.0.1:8766/", false},
        {true, "http://localhost:8766/", false},
        {true, "http://127.0.0.1:8765/", false},
        {true, "http://127.0.0.1/", false},
        {true, "http://127.0.0.2:8766/", false},
        {true, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppRules::messageAccepted(c.mainFrame, c.page), c.heard) << c.page;
}

TEST(ScriptMessages, GmActivitySteps) {
    // Per the rows, a GM message starts the hold from idle on boolean true or on 1. While the hold
    // is held, only boolean true leaves it unchanged; false, 2, an absent body and other kinds all
    // end it. Messages from elsewhere never change it.
    const MessageBody yes{Kind::boolean, true}, no{Kind::boolean, false},
        one{Kind::number, false, 1.0}, two{Kind::number, false, 2.0}, absent{}, text{Kind::other};
    const struct {
        bool held;
        bool fromGm;
        MessageBody body;
        ActivityStep step;
    } cases[] = {
        {false, true, yes, ActivityStep::begin}, {true, true, yes, ActivityStep::none},
        {false, true, one, ActivityStep::begin}, {true, true, no, ActivityStep::end},
        {true, true, two, ActivityStep::end},    {true, true, absent, ActivityStep::end},
        {true, true, text, ActivityStep::end},   {false, true, no, ActivityStep::none},
        {false, false, yes, ActivityStep::none}, {true, false, no, ActivityStep::none},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(AppRules::gmActivityStep(c.held, c.fromGm, c.body), c.step) << "case " << i;
    }
}

// Records what the hold was asked to do, in order, into a shared journal.
class JournalHold : public ActivityHold {
  public:
    // Holds a reference, so the journal must outlive the hold.
    explicit JournalHold(std::vector<std::string>& journal) : journal_(journal) {}
    void begin(std::string_view reason) override {
        journal_.push_back("begin: " + std::string(reason));
    }
    void end() override { journal_.push_back("end"); }

  private:
    std::vector<std::string>& journal_;
};

// Repeated true gives one begin and repeated false one end; the exact reason string is part of the
// expectation.
TEST(ScriptMessages, ActivityHeldOnceAndEndedOnce) {
    std::vector<std::string> journal;
    GmActivity activity(std::make_shared<JournalHold>(journal));
    activity.message(true, {Kind::boolean, true});
    activity.message(true, {Kind::boolean, true});
    activity.message(false, {Kind::boolean, false});  // from the player window: ignored
    EXPECT_TRUE(activity.held());
    activity.message(true, {Kind::boolean, false});
    activity.message(true, {Kind::boolean, false});
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "begin: Fraymark is following a fight and rolls from Dravell and "
                           "players' phones",
                           "end"}));
}

// The held activity is ended first, then the loopback listener, the LAN listener and the display,
// in that order. The journal is cleared so only termination's steps are compared.
TEST(Termination, ActivityEndsBeforeTheListenersAndTheDisplayHost) {
    std::vector<std::string> journal;
    GmActivity activity(std::make_shared<JournalHold>(journal));
    activity.message(true, {Kind::boolean, true});
    journal.clear();
    terminateProgram(activity, TerminationSteps{[&] { journal.push_back("loopback"); },
                                                [&] { journal.push_back("lan"); },
                                                [&] { journal.push_back("display"); }});
    EXPECT_EQ(journal, (std::vector<std::string>{"end", "loopback", "lan", "display"}));
    EXPECT_FALSE(activity.held());

    // Without a server (the web folder was missing) only the activity step runs.
    journal.clear();
    // After the clear this message adds a begin entry, so termination adds only "end" and the
    // count is two.
    activity.message(true, {Kind::boolean, true});
    terminateProgram(activity, std::nullopt);
    EXPECT_EQ(journal.back(), "end");
    EXPECT_EQ(journal.size(), 2u);
}

TEST(WindowOpen, OnlyForTheLoopbackHost) {
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"http://127.0.0.1:8766/?view=player", true},
        {"http://127.0.0.1:9999/", true},
        {"https://127.0.0.1/", true},
        {"http://localhost:8766/", false},
        {"http://example.com/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AppRules::windowOpenAllowed(c.url), c.opens) << c.url;
}

// Only row 0 prompts: the GM page exactly, from the GM, in the main frame, asking for audio
// without video. Any video, no audio, https, localhost or another port is denied.
TEST(Microphone, PromptOnlyForTheGameMastersMainFrame) {
    const auto gm = "http://127.0.0.1:8766/";
    const struct {
        const char* page;
        bool fromGm, mainFrame, audio, video;
        MediaDecision decision;
    } cases[] = {
        {gm, true, true, true, false, MediaDecision::prompt},
        {gm, true, true, false, true, MediaDecision::deny},
        {gm, true, true, true, true, MediaDecision::deny},
        {gm, false, true, true, false, MediaDecision::deny},
        {gm, true, false, true, false, MediaDecision::deny},
        {"https://127.0.0.1:8766/", true, true, true, false, MediaDecision::deny},
        {"http://localhost:8766/", true, true, true, false, MediaDecision::deny},
        {"http://127.0.0.1:8767/", true, true, true, false, MediaDecision::deny},
        {gm, true, true, false, false, MediaDecision::deny},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(AppRules::mediaDecision(c.page, c.fromGm, c.mainFrame, c.audio, c.video),
                  c.decision)
            << "case " << i;
    }
}

// The order is a sibling of the executable's folder, then dravell/dist two folders up, then the
// system desktop entry, then the user's. firstExisting follows this order, not the set's: with
// candidates 3 and 2 present it returns 2.
TEST(Dravell, CandidatesInOrderAndTheFirstThatExists) {
    const auto candidates = AppRules::dravellCandidates("/a/b/c/fraymark", "/home/gm");
    EXPECT_EQ(candidates, (std::vector<fs::path>{
                              "/a/b/c/tolvane-dravell", "/a/dravell/dist/tolvane-dravell",
                              "/usr/share/applications/com.tolvane.dravell.desktop",
                              "/home/gm/.local/share/applications/com.tolvane.dravell.desktop"}));
    const auto existing = [](std::set<fs::path> present) {
        return [present](const fs::path& p) { return present.count(p) > 0; };
    };
    EXPECT_EQ(AppRules::firstExisting(candidates, existing({candidates[0], candidates[2]})),
              candidates[0]);
    EXPECT_EQ(AppRules::firstExisting(candidates, existing({candidates[3], candidates[2]})),
              candidates[2]);
    EXPECT_EQ(AppRules::firstExisting(candidates, existing({})), std::nullopt);
}

// Only index.html inside the web folder counts; a missing folder always fails.
TEST(Launch, WebFolderCheck) {
    const auto only = [](fs::path present) {
        return [present](const fs::path& p) { return p == present; };
    };
    EXPECT_TRUE(AppRules::launchCheck(fs::path("/r/dist"), only("/r/dist/index.html")));
    EXPECT_FALSE(AppRules::launchCheck(fs::path("/r/dist"), only("/r/dist/app.js")));
    EXPECT_FALSE(AppRules::launchCheck(std::nullopt, only("/r/dist/index.html")));
}

// serverAlert puts the system error after a blank line and keeps the same headline as launchAlert.
TEST(Alerts, TextsAsTheUserSeesThem) {
    EXPECT_EQ(AppRules::launchAlert(),
              (desktop::AlertText{"Tolvane Fraymark could not launch",
                                  "The app's files are missing. Rebuild the launcher.",
                                  {"OK"}}));
    EXPECT_EQ(AppRules::serverAlert("Address already in use").info,
              "Could not start the local server. Another app may be using port 8766. Quit any "
              "existing Tolvane Fraymark launcher and try again.\n\nAddress already in use");
    EXPECT_EQ(AppRules::serverAlert("x").message, "Tolvane Fraymark could not launch");
    EXPECT_EQ(AppRules::dravellAlert(),
              (desktop::AlertText{"Open Tolvane Dravell",
                                  "Launch Dravell from its download or install it beside "
                                  "Fraymark in Applications, then link your character.",
                                  {"OK"}}));
    EXPECT_EQ(AppRules::microphoneAlert().buttons,
              (std::vector<std::string>{"Don't Allow", "Allow"}));
}

// The titles and labels are compared byte for byte, escapes included. statusImage gives the icon
// path when its flag is true, and otherwise no icon and a text label.
TEST(WindowsAndMenus, AsTheProgramShowsThem) {
    const auto gm = AppRules::gmWindow();
    EXPECT_EQ(gm.title, "Tolvane Fraymark \xE2\x80\x94 Game Master");
    EXPECT_EQ(std::pair(gm.width, gm.height), std::pair(1400, 850));
    EXPECT_EQ(gm.page, "http://127.0.0.1:8766");
    const auto player = AppRules::playerWindow();
    EXPECT_EQ(player.title, "Tolvane Fraymark \xE2\x80\x94 Player Display");
    EXPECT_EQ(std::pair(player.width, player.height), std::pair(1100, 850));
    EXPECT_EQ(std::pair(player.minWidth, player.minHeight), std::pair(640, 500));
    EXPECT_EQ(player.page, "http://127.0.0.1:8766/?view=player");

    EXPECT_EQ(AppRules::statusMenu(),
              (std::vector<MenuEntry>{{"Open Tolvane Fraymark", "app.open-gm", ""},
                                      {"Open Player Display", "app.open-player", ""},
                                      {"Quit Tolvane Fraymark", "app.quit", "<Primary>q"}}));
    std::vector<std::string> edit;
    for (const auto& e : AppRules::editMenu()) edit.push_back(e.label + " " + e.accel);
    EXPECT_EQ(edit,
              (std::vector<std::string>{"Undo <Primary>z", "Cut <Primary>x", "Copy <Primary>c",
                                        "Paste <Primary>v", "Select All <Primary>a"}));
    EXPECT_EQ(AppRules::windowMenu().at(0).label, "Minimize");
    EXPECT_EQ(AppRules::menubarTitles(),
              (std::vector<std::string>{"Tolvane Fraymark", "Edit", "Window"}));

    EXPECT_EQ(AppRules::statusImage("/d/header-mark.png", true).icon,
              fs::path("/d/header-mark.png"));
    const auto fallback = AppRules::statusImage("/d/header-mark.png", false);
    EXPECT_EQ(fallback.icon, std::nullopt);
    EXPECT_EQ(fallback.label, "\xE2\x9A\x94");
}

}  // namespace
}  // namespace tolvane
