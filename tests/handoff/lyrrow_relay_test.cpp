/*
 * Tests the relay that answers the page's voice, speak and stop requests by asking a list of voice
 * servers. The pure helpers are checked directly: probe reads one server's voice report, plainText
 * and speakInput check a line and its body, and forwardAnswer turns a server's reply into the
 * page's answer. The fixture then drives handle through a FakeTransport that records each outgoing
 * exchange and answers only when a test tells it to. That lets a test fix which server answers
 * first, inspect what was sent, or drop the relay while exchanges are still pending.
 */
#include "handoff/lyrrow_relay.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/text.hpp"
#include "handoff/fake_transport.hpp"

namespace tolvane {
namespace {

using testing::Captured;
using testing::failed;
using testing::FakeTransport;
using testing::reply;
using Relay = FraymarkLyrrowRelay;

// Listed first, so it wins whenever both servers are ready, even when the second one answers
// first.
const std::string kPreferred = "http://127.0.0.1:3211";
const std::string kSecond = "http://127.0.0.1:3210";

// A ready report with one {"name": ...} object per name and no other flags.
std::string readyWith(std::vector<std::string> names) {
    Json voices = Json::array();
    for (auto& name : names) voices.push_back(Json{{"name", name}});
    return Json{{"ready", true}, {"voices", voices}}.dump();
}

TEST(LyrrowProbe, Readings) {
    std::string sixty;  // 60 characters in more than 60 bytes
    // U+00E9 is two UTF-8 bytes, so sixty is 120 bytes. It is still kept as a name below, so the
    // 60 limit counts characters, not bytes.
    for (int i = 0; i < 60; ++i) sixty += "\u00E9";
    // 200 empty names and then 50 "late". The expected list is empty, so entries past the 200th
    // are never read and empty names are skipped.
    Json twoHundredFifty = Json::array();
    for (int i = 0; i < 200; ++i) twoHundredFifty.push_back(Json{{"name", ""}});
    for (int i = 0; i < 50; ++i) twoHundredFifty.push_back(Json{{"name", "late"}});

    // The Probe fields run origin, ready, configured, busy, playing, voices. Names are kept with
    // their spaces. Blank names, names over 60 characters, line breaks, direction overrides,
    // zero-width marks, non-text names and missing names are each dropped. One non-object entry
    // empties the whole list. A report that is not ready keeps no voices, "paused" counts as busy,
    // and flags of the wrong type read as false.
    const struct {
        const char* name;
        std::optional<std::string> body;
        std::optional<Relay::Probe> probe;  // origin left empty here
    } cases[] = {
        {"no body", std::nullopt, std::nullopt},
        {"not JSON", "ready", std::nullopt},
        {"an array", "[true]", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"no ready", R"({"voices":[]})", std::nullopt},
        {"ready a text", R"({"ready":"yes"})", std::nullopt},
        {"over 256000 bytes", R"({"ready":true,"pad":")" + std::string(256000, 'x') + "\"}",
         std::nullopt},
        {"ready, nothing else", R"({"ready":true})",
         Relay::Probe{"", true, false, false, false, {}}},
        {"names kept as sent, bad ones skipped",
         Json{{"ready", true},
              {"voices",
               {Json{{"name", " Alloy "}}, Json{{"name", "   "}},
                Json{{"name", std::string(61, 'n')}}, Json{{"name", std::string(60, 'n')}},
                Json{{"name", sixty}}, Json{{"name", "A\nB"}}, Json{{"name", "Nova\u202E"}},
                Json{{"name", "Zero\u200B"}}, Json{{"name", 5}}, Json{{"id", "x"}}}}}
             .dump(),
         Relay::Probe{"", true, false, false, false, {" Alloy ", std::string(60, 'n'), sixty}}},
        {"one entry not an object",
         Json{{"ready", true}, {"voices", {Json{{"name", "Alloy"}}, "x"}}}.dump(),
         Relay::Probe{"", true, false, false, false, {}}},
        {"the 201st entry is never examined",
         Json{{"ready", true}, {"voices", twoHundredFifty}}.dump(),
         Relay::Probe{"", true, false, false, false, {}}},
        {"not ready: no voices", R"({"ready":false,"voices":[{"name":"Alloy"}],"configured":true})",
         Relay::Probe{"", false, true, false, false, {}}},
        {"paused reports busy", R"({"ready":true,"busy":false,"paused":true,"playback":true})",
         Relay::Probe{"", true, false, true, true, {}}},
        {"busy without paused", R"({"ready":true,"busy":true,"paused":false})",
         Relay::Probe{"", true, false, true, false, {}}},
        {"flags of the wrong type", R"({"ready":true,"configured":1,"busy":"yes","playback":null})",
         Relay::Probe{"", true, false, false, false, {}}},
    };
    for (const auto& c : cases) {
        // Every probe gets an empty origin, and the loop never compares origin.
        auto probe =
            Relay::probe("", c.body ? std::optional<std::string_view>(*c.body) : std::nullopt);
        ASSERT_EQ(probe.has_value(), c.probe.has_value()) << c.name;
        if (!probe) continue;
        EXPECT_EQ(probe->ready, c.probe->ready) << c.name;
        EXPECT_EQ(probe->configured, c.probe->configured) << c.name;
        EXPECT_EQ(probe->busy, c.probe->busy) << c.name;
        EXPECT_EQ(probe->playing, c.probe->playing) << c.name;
        EXPECT_EQ(probe->voices, c.probe->voices) << c.name;
    }
}

TEST(LyrrowText, PlainTextAndSpeakInput) {
    const std::string line300(300, 'a');
    // With a limit of 300, two leading spaces plus 299 letters fail, so edge spaces count toward
    // the length, though "  hi  " passes. 300 e-plus-accent pairs pass, so pairs count as one
    // character. A tab, a line break, a direction override, a zero-width space or a zero-width
    // joiner each fail.
    const struct {
        const char* name;
        std::string text;
        bool passes;
    } lines[] = {
        {"300 characters", line300, true},
        {"301 characters", line300 + "a", false},
        {"2 spaces and 299 characters", "  " + std::string(299, 'a'), false},
        {"300 accented characters",
         [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "e\u0301";
             return s;
         }(),
         true},
        {"blank", " \t ", false},
        {"empty", "", false},
        {"line break", "a\nb", false},
        {"trailing tab", "hi\t", false},
        {"right-to-left override", "roll \u202E", false},
        {"zero-width space", "roll\u200B", false},
        {"zero-width joiner", "\U0001F468\u200D\U0001F469", false},
        {"spaces around", "  hi  ", true},
    };
    for (const auto& c : lines) EXPECT_EQ(Relay::plainText(c.text, 300), c.passes) << c.name;

    using Input = std::optional<std::pair<std::string, std::string>>;
    // {"text":"hi","voiceName":"Alloy"} is 33 bytes; it is padded with spaces to exactly `size`
    // bytes. A size below 33 would make the subtraction wrap.
    auto padded = [](std::size_t size) {
        std::string body = R"({"text":"hi","voiceName":"Alloy"})";
        return body + std::string(size - body.size(), ' ');
    };
    // speakInput trims the text and keeps voiceName as sent. It rejects any extra key, a missing
    // or non-text name, a name of 61 characters and a body that is not JSON. The 4000/4001 pair
    // shows that the body limit includes 4000 bytes.
    const struct {
        const char* name;
        std::string body;
        Input input;
    } bodies[] = {
        {"trimmed line, name as sent",
         R"({"text":"  Roll for initiative  ","voiceName":" Alloy "})",
         Input({"Roll for initiative", " Alloy "})},
        {"extra key", R"({"text":"hi","voiceName":"Alloy","x":1})", std::nullopt},
        {"no voiceName", R"({"text":"hi"})", std::nullopt},
        {"voiceName a number", R"({"text":"hi","voiceName":1})", std::nullopt},
        {"voiceName of 61 characters",
         R"({"text":"hi","voiceName":")" + std::string(61, 'v') + "\"}", std::nullopt},
        {"not JSON", "text=hi", std::nullopt},
        {"4001 bytes", padded(4001), std::nullopt},
        {"4000 bytes", padded(4000), Input({"hi", "Alloy"})},
    };
    for (const auto& c : bodies) EXPECT_EQ(Relay::speakInput(c.body), c.input) << c.name;
}

// Refused and timed-out exchanges become 503 "lyrrow-closed". A 200 or 204 with boolean accepted
// becomes 200 with only that key. A text value or an oversized body is unconfirmed, 502. 409, 402,
// 503 and 413 keep their status. Others become 502, keeping the server's error text if given, cut
// to 300 characters.
TEST(LyrrowReply, ForwardMapping) {
    const std::string unconfirmed = "Lyrrow did not confirm the request. Try again.";
    const std::string couldNot = "Lyrrow could not speak this line. Try again.";
    auto err = [](const std::string& text) { return Json{{"error", text}}; };
    // Sets only the oversized flag on an otherwise valid reply, so the 502 comes from the flag
    // alone.
    auto oversized = [](HttpReply r) {
        r.oversized = true;
        return r;
    };
    const struct {
        const char* name;
        HttpReply reply;
        int status;
        Json body;
    } cases[] = {
        {"refused", failed(), 503,
         Json{{"error", "Open Tolvane Lyrrow to speak this line."}, {"code", "lyrrow-closed"}}},
        {"timed out", failed(HttpReply::Failure::timedOut), 503,
         Json{{"error", "Open Tolvane Lyrrow to speak this line."}, {"code", "lyrrow-closed"}}},
        {"200 accepted", reply(200, R"({"accepted":true})"), 200, Json{{"accepted", true}}},
        {"204 accepted", reply(204, R"({"accepted":true,"x":1})"), 200, Json{{"accepted", true}}},
        {"200 accepted a text", reply(200, R"({"accepted":"true"})"), 502, err(unconfirmed)},
        {"200 accepted over the cap", oversized(reply(200, R"({"accepted":true})")), 502,
         err(unconfirmed)},
        {"409 busy", reply(409, R"({"error":"busy"})"), 409, err("busy")},
        {"402 kept", reply(402, R"({"error":"out of credit"})"), 402, err("out of credit")},
        {"503 kept", reply(503), 503, err(couldNot)},
        {"413 kept", reply(413), 413, err(couldNot)},
        {"500 without a body", reply(500), 502, err(couldNot)},
        {"418", reply(418, R"({"error":"teapot"})"), 502, err("teapot")},
        {"301", reply(301), 502, err(couldNot)},
        {"409 long error", reply(409, err(std::string(301, 'e')).dump()), 409,
         err(std::string(300, 'e'))},
    };
    for (const auto& c : cases) {
        Answer answer = Relay::forwardAnswer(c.reply);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }
}

// The captures live in a deque, whose emplace_back leaves earlier elements in place, so references
// returned by send stay valid as later cases add more.
struct RelayFixture : ::testing::Test {
    FakeTransport fake;
    std::shared_ptr<Relay> relay =
        std::make_shared<Relay>(std::vector<std::string>{kPreferred, kSecond}, fake.transport());
    std::deque<Captured> captures;

    // The completion may run inside handle, for refusals, or later when the fake answers, so tests
    // read `captured.calls` after scripting the fake.
    Captured& send(const Request& request) {
        Captured& captured = captures.emplace_back();
        relay->handle(request, captured.completion());
        return captured;
    }
    // Two voice servers: what each says to a voice query, and to a line or a stop.
    static FakeTransport::Script servers(HttpReply preferred, HttpReply second,
                                         HttpReply forwarded = reply(200, R"({"accepted":true})")) {
        // Any POST is the forwarded line or stop. Every other exchange is a voice query, answered
        // according to which origin its URL starts with.
        return [=](const HttpExchange& e) {
            if (e.method == "POST") return forwarded;
            return text::startsWith(e.url, kPreferred) ? preferred : second;
        };
    }
};

// Status 0 means the request passed the gate: it gets no answer yet and two queries appear. A
// refusal answers once and sends nothing. Requests that are not local and Host values without the
// port get 404; the other refusals get 403. Host and Origin are compared without regard to case,
// and a GET for voices needs the page mark but not Origin.
TEST_F(RelayFixture, Gate) {
    const std::map<int, std::string> messages{{404, "Not found."},
                                              {403, "Use the Fraymark GM window."}};
    const struct {
        const char* name;
        std::string method, path;
        std::function<void(Request&)> change;
        int status;  // 0: passed to the voice servers
    } cases[] = {
        {"voices from the page", "GET", "/api/lyrrow/voices", [](Request&) {}, 0},
        {"voices without Origin", "GET", "/api/lyrrow/voices",
         [](Request& r) { r.headers.erase("origin"); }, 0},
        {"voices without the page mark", "GET", "/api/lyrrow/voices",
         [](Request& r) { r.headers.erase("x-tolvane-fraymark"); }, 403},
        {"voices posted", "POST", "/api/lyrrow/voices", [](Request&) {}, 403},
        {"voices from the LAN", "GET", "/api/lyrrow/voices", [](Request& r) { r.local = false; },
         404},
        {"Host in upper case", "GET", "/api/lyrrow/voices",
         [](Request& r) { r.headers["host"] = "LOCALHOST:8766"; }, 0},
        {"Host without the port", "GET", "/api/lyrrow/voices",
         [](Request& r) { r.headers["host"] = "localhost"; }, 404},
        {"speak from the page", "POST", "/api/lyrrow/speak", [](Request&) {}, 0},
        {"speak without Origin", "POST", "/api/lyrrow/speak",
         [](Request& r) { r.headers.erase("origin"); }, 403},
        {"speak with Origin in upper case", "POST", "/api/lyrrow/speak",
         [](Request& r) { r.headers["origin"] = "HTTP://127.0.0.1:8766"; }, 0},
        {"speak as GET", "GET", "/api/lyrrow/speak", [](Request&) {}, 403},
        {"speak as plain text", "POST", "/api/lyrrow/speak",
         [](Request& r) { r.headers["content-type"] = "text/plain"; }, 403},
        {"stop without content type", "POST", "/api/lyrrow/stop",
         [](Request& r) { r.headers.erase("content-type"); }, 403},
        {"stop same-site", "POST", "/api/lyrrow/stop",
         [](Request& r) { r.headers["sec-fetch-site"] = "Same-Site"; }, 403},
        {"stop from the LAN", "POST", "/api/lyrrow/stop", [](Request& r) { r.local = false; }, 404},
    };
    for (const auto& c : cases) {
        Request request =
            testing::pageRequest(c.method, c.path, R"({"text":"hi","voiceName":"Alloy"})");
        c.change(request);
        auto before = fake.sent().size();
        const Captured& captured = send(request);
        if (c.status == 0) {
            EXPECT_EQ(captured.calls, 0) << c.name;
            EXPECT_EQ(fake.sent().size(), before + 2) << c.name;  // one query per origin
            // Takes the pending queries off the fake so that no later case's script answers them.
            fake.takeAll();
            continue;
        }
        EXPECT_EQ(fake.sent().size(), before) << c.name;
        EXPECT_EQ(captured.calls, 1) << c.name;
        EXPECT_EQ(captured.answer.status, c.status) << c.name;
        EXPECT_EQ(captured.answer.body, Json({{"error", messages.at(c.status)}})) << c.name;
    }
}

// The first ready server in the listed order supplies the voices, whatever the answer order. A 201
// or a report that is not ready does not count. With none ready the answer is only ready false and
// an empty list. Each name becomes both id and name.
TEST_F(RelayFixture, VoicesFromTheFirstReadyServer) {
    const HttpReply alloy = reply(200, readyWith({"Alloy"}));
    const HttpReply nova = reply(200, readyWith({"Nova"}));
    const struct {
        const char* name;
        HttpReply preferred, second;
        bool reversed;  // the second server answers first
        Json answer;
    } cases[] = {
        {"both ready", alloy, nova, false,
         Json{{"ready", true},
              {"configured", false},
              {"busy", false},
              {"playing", false},
              {"voices", {Json{{"id", "Alloy"}, {"name", "Alloy"}}}}}},
        {"both ready, 3210 first", alloy, nova, true,
         Json{{"ready", true},
              {"configured", false},
              {"busy", false},
              {"playing", false},
              {"voices", {Json{{"id", "Alloy"}, {"name", "Alloy"}}}}}},
        {"3211 not ready", reply(200, R"({"ready":false,"voices":[{"name":"Alloy"}]})"), nova,
         false,
         Json{{"ready", true},
              {"configured", false},
              {"busy", false},
              {"playing", false},
              {"voices", {Json{{"id", "Nova"}, {"name", "Nova"}}}}}},
        {"3211 closed", failed(), nova, true,
         Json{{"ready", true},
              {"configured", false},
              {"busy", false},
              {"playing", false},
              {"voices", {Json{{"id", "Nova"}, {"name", "Nova"}}}}}},
        {"3211 answers 201", reply(201, readyWith({"Alloy"})), nova, false,
         Json{{"ready", true},
              {"configured", false},
              {"busy", false},
              {"playing", false},
              {"voices", {Json{{"id", "Nova"}, {"name", "Nova"}}}}}},
        {"none ready", reply(200, R"({"ready":false})"), failed(HttpReply::Failure::timedOut),
         false, Json{{"ready", false}, {"voices", Json::array()}}},
    };
    for (const auto& c : cases) {
        const Captured& captured = send(testing::pageRequest("GET", "/api/lyrrow/voices"));
        auto script = servers(c.preferred, c.second);
        // answerInReverse answers the second origin's query first, which tests the tie rule on
        // order of arrival.
        c.reversed ? fake.answerInReverse(script) : fake.answerAll(script);
        EXPECT_EQ(captured.calls, 1) << c.name;
        EXPECT_EQ(captured.answer.status, 200) << c.name;
        EXPECT_EQ(captured.answer.body, c.answer) << c.name;
    }
    // Each query: a GET with one header, two seconds and a 256000-byte cap.
    const HttpExchange query = fake.sent()[0];
    EXPECT_EQ(query.method, "GET");
    EXPECT_EQ(query.url, kPreferred + "/api/ostrel/voices");
    EXPECT_EQ(query.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
    EXPECT_EQ(query.deadline, std::chrono::milliseconds(2000));
    EXPECT_EQ(query.bodyCap, 256000u);
    EXPECT_EQ(fake.sent()[1].url, kSecond + "/api/ostrel/voices");
}

// The preferred server is refused and the second is ready, so the forward goes to the second.
// Speak sends the trimmed text, a fixed title and the name as sent. Stop never parses its 64 bytes
// and sends "{}". Both use JSON headers, two seconds and a 64000-byte cap.
TEST_F(RelayFixture, SpeakAndStopGoToTheChosenServer) {
    const struct {
        const char* name;
        std::string path, body;
        std::string url;  // where the line or stop went
        std::string sent;
    } cases[] = {
        {"speak", "/api/lyrrow/speak",
         R"({"text":"  Roll for initiative  ","voiceName":" Alloy "})",
         kSecond + "/api/ostrel/read",
         R"({"text":"Roll for initiative","title":"Fraymark narration","voiceName":" Alloy "})"},
        {"stop with 64 bytes it does not read", "/api/lyrrow/stop", std::string(64, '!'),
         kSecond + "/api/ostrel/stop", "{}"},
    };
    for (const auto& c : cases) {
        const Captured& captured = send(testing::pageRequest("POST", c.path, c.body));
        fake.answerInReverse(servers(failed(), reply(200, readyWith({"Nova"}))));
        // One waiting exchange, the forwarded POST, shows that the forward starts only after both
        // probes have answered.
        ASSERT_EQ(fake.waiting(), 1u) << c.name;
        // The two failed() replies only cover voice queries. The waiting POST gets the default
        // accepted reply.
        fake.answerAll(servers(failed(), failed()));
        EXPECT_EQ(captured.calls, 1) << c.name;
        EXPECT_EQ(captured.answer.status, 200) << c.name;
        EXPECT_EQ(captured.answer.body, Json({{"accepted", true}})) << c.name;
        const HttpExchange forwarded = fake.sent().back();
        EXPECT_EQ(forwarded.method, "POST") << c.name;
        EXPECT_EQ(forwarded.url, c.url) << c.name;
        EXPECT_EQ(forwarded.body, c.sent) << c.name;
        EXPECT_EQ(forwarded.headers,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Content-Type", "application/json"}, {"Accept", "application/json"}}))
            << c.name;
        EXPECT_EQ(forwarded.deadline, std::chrono::milliseconds(2000)) << c.name;
        EXPECT_EQ(forwarded.bodyCap, 64000u) << c.name;
    }
}

// Bad bodies are refused with 400 before any query, and 65 bytes is too many for a stop that
// accepts 64. With nothing ready the answer is 409. A forward that times out becomes 503 through
// the forward mapping.
TEST_F(RelayFixture, RefusalsBeforeAndAfterTheProbes) {
    const std::string closed = "Open Tolvane Lyrrow to speak this line.";
    const struct {
        const char* name;
        std::string path, body;
        FakeTransport::Script script;
        int status;
        Json answer;
    } cases[] = {
        {"speak body not as required", "/api/lyrrow/speak", R"({"text":"hi"})", nullptr, 400,
         Json{{"error", "Choose a saved voice and a line of 1 to 300 characters."}}},
        {"stop body of 65 bytes", "/api/lyrrow/stop", std::string(65, ' '), nullptr, 400,
         Json{{"error", "The stop request is invalid."}}},
        {"speak, nothing ready", "/api/lyrrow/speak", R"({"text":"hi","voiceName":"Alloy"})",
         servers(failed(), reply(200, R"({"ready":false})")), 409,
         Json{{"error", closed}, {"code", "lyrrow-closed"}}},
        {"stop, nothing ready", "/api/lyrrow/stop", "{}", servers(failed(), failed()), 409,
         Json{{"error", closed}, {"code", "lyrrow-closed"}}},
        {"speak, the read hangs", "/api/lyrrow/speak", R"({"text":"hi","voiceName":"Alloy"})",
         servers(reply(200, readyWith({"Alloy"})), failed(), failed(HttpReply::Failure::timedOut)),
         503, Json{{"error", closed}, {"code", "lyrrow-closed"}}},
    };
    for (const auto& c : cases) {
        const Captured& captured = send(testing::pageRequest("POST", c.path, c.body));
        // The 400 cases have no script because nothing is sent. Their single call shows they
        // answered without the fake.
        if (c.script) fake.answerAll(c.script);
        EXPECT_EQ(captured.calls, 1) << c.name;
        EXPECT_EQ(captured.answer.status, c.status) << c.name;
        EXPECT_EQ(captured.answer.body, c.answer) << c.name;
    }
}

// Both requests are still waiting on their two probes when the fixture drops the relay.
TEST_F(RelayFixture, ARelayGoneBeforeTheForwardAnswersClosed) {
    const Captured& speak =
        send(testing::pageRequest("POST", "/api/lyrrow/speak", R"({"text":"hi","voiceName":"A"})"));
    const Captured& voices = send(testing::pageRequest("GET", "/api/lyrrow/voices"));
    // Drops the fixture's pointer to the relay before any probe answers.
    relay.reset();
    fake.answerAll(servers(reply(200, readyWith({"A"})), failed()));
    EXPECT_EQ(speak.calls, 1);
    EXPECT_EQ(speak.answer.status, 409);
    EXPECT_EQ(speak.answer.body["code"], "lyrrow-closed");
    // Nothing was forwarded; the voices answer needs no relay and still comes.
    EXPECT_EQ(fake.sent().size(), 4u);
    EXPECT_EQ(voices.calls, 1);
    EXPECT_EQ(voices.answer.body["ready"], true);
}

// With an empty origin list nothing is queried. Voices answers not ready with an empty list, and
// speak answers 409 at once.
TEST(LyrrowRelay, NoOriginsAnswersAtOnce) {
    FakeTransport fake;
    auto relay = std::make_shared<Relay>(std::vector<std::string>{}, fake.transport());
    Captured voices, speak;
    relay->handle(testing::pageRequest("GET", "/api/lyrrow/voices"), voices.completion());
    relay->handle(
        testing::pageRequest("POST", "/api/lyrrow/speak", R"({"text":"a","voiceName":"b"})"),
        speak.completion());
    EXPECT_EQ(voices.answer.body, Json({{"ready", false}, {"voices", Json::array()}}));
    EXPECT_EQ(speak.answer.status, 409);
    EXPECT_TRUE(fake.sent().empty());
}

}  // namespace
}  // namespace tolvane
