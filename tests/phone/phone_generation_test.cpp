// The portrait relay with a transport that the test answers: what is refused before anything
// is sent, what goes on the wire, how each answer is read and checked again on its return.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "handoff/fake_transport.hpp"
#include "phone/phone_host_fixture.hpp"

namespace tolvane {
namespace {

using testing::digestOf;
using testing::failed;
using testing::FakeTransport;
using testing::PhoneHostTest;
using testing::reply;

// Two character ids that differ only in the last character; SetUp shares X from Ana's phone and Y
// from Bo's, so each test has one character of the calling phone and one of another phone.
const std::string X = "3f2a9c1e-0000-4000-8000-00000000000a";
const std::string Y = "3f2a9c1e-0000-4000-8000-00000000000b";
// Forty characters, inside the 32 to 256 length that tokenFrom accepts, so the host takes it and
// sends it on as the X-Dunmarrow-Token header of each relay.
const std::string siblingToken(40, 't');
constexpr const char* readiness =
    "Share this character with Fraymark before checking portrait readiness.";
constexpr const char* startRefused =
    "Share this character with Fraymark before generating its portrait.";
constexpr const char* jobMissing = "Portrait job not found for this paired character.";

// A token answer the host accepts: status 200, the expected service name and a text token; a
// length or character outside the accepted set makes the host refuse it.
HttpReply tokenReply(const std::string& token = siblingToken) {
    return reply(200, Json{{"service", "dunmarrow-dravell-v1"}, {"token", token}}.dump());
}

// Token requests are told apart from relays by their URL alone; every other exchange is the relay
// itself, whose URLs end in /api/generation/... instead.
bool tokenExchange(const HttpExchange& exchange) {
    return text::endsWith(exchange.url, "/api/characters/status");
}

// Filled in by the completion; calls counts how many times it ran, so a test can check that a
// request was answered exactly once, or not yet.
struct Outcome {
    int calls = 0;
    int status = 0;
    Json body;
    // Empty when the body is not an object or has no "error" key, so cases that expect no error
    // compare against "".
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

class GenerationTest : public PhoneHostTest {
  public:
    void SetUp() override {
        PhoneHostTest::SetUp();
        transport = fake.transport();
        dravellOrigin = "http://127.0.0.1:3214";
        build();
        ana = pair("Ana");
        bo = pair("Bo");
        share(ana, {X});
        share(bo, {Y});
    }
    // Starts a relayed request; the outcome fills in when the completion runs.
    std::shared_ptr<Outcome> relay(const std::string& path, const Json& body,
                                   const std::string& token, const std::string& method = "POST") {
        // Bodies go on as text; relayRaw is the form for bodies that are not JSON or must have an
        // exact byte size.
        return relayRaw(path, body.dump(), token, method);
    }
    std::shared_ptr<Outcome> relayRaw(const std::string& path, const std::string& body,
                                      const std::optional<std::string>& token,
                                      const std::string& method = "POST") {
        auto outcome = std::make_shared<Outcome>();
        Headers headers;
        // With no token there is no authorization header at all, which is the "no token" case and
        // not an empty bearer.
        if (token) headers["authorization"] = "Bearer " + *token;
        // The completion holds the outcome by shared pointer, so it stays valid when the answer
        // comes after this call returns, or after the host is gone.
        host->handleGeneration(method, path, headers, body, [outcome](int status, Json value) {
            ++outcome->calls;
            outcome->status = status;
            outcome->body = std::move(value);
        });
        return outcome;
    }
    // The four keys a start needs; each refusal case changes or removes one of them, and
    // expectedRevision must be a whole number.
    static Json startBody(const std::string& id = X) {
        return Json{{"characterId", id},
                    {"operationId", "op-1"},
                    {"expectedRevision", 2},
                    {"profile", {{"style", "ink"}}}};
    }
    // Starts a job and has the sibling accept it.
    void recordJob(const std::string& token, const std::string& id, const std::string& job) {
        auto started = relay("/mobile/generation/start", startBody(id), token);
        // The first waiting exchange is the token request and the second is the start relay;
        // answerRelays answers both in that order.
        answerRelays(reply(202, Json{{"jobId", job}}.dump()));
        ASSERT_EQ(started->status, 202) << started->body;
    }

    // Answers every exchange waiting, and those they lead to: each token request with a good
    // token, each relay with `relayReply`.
    void answerRelays(const HttpReply& relayReply,
                      const std::function<void(const HttpExchange&)>& onRelay = {}) {
        // The lambda holds relayReply and onRelay by reference, which stay valid because answerAll
        // runs every answer before this call returns.
        fake.answerAll([&](const HttpExchange& exchange) {
            if (tokenExchange(exchange)) return tokenReply();
            // onRelay runs before the reply is handed over, so it sees the host while the relay is
            // still waiting for its answer.
            if (onRelay) onRelay(exchange);
            return relayReply;
        });
    }

    FakeTransport fake;
    std::string ana;
    std::string bo;
};

// Both helpers take the object by value, so startBody() stays unchanged for the next case.
Json with(Json object, const char* key, Json value) {
    object[key] = std::move(value);
    return object;
}
Json without(Json object, const char* key) {
    object.erase(key);
    return object;
}

TEST_F(GenerationTest, RefusalsAreAnsweredAtOnceAndSendNothing) {
    // Job-a belongs to Ana and X, and job-b to Bo and Y, so the job cases below can ask for a real
    // job through the wrong phone or character.
    recordJob(ana, X, "job-a");
    recordJob(bo, Y, "job-b");
    // Counts the exchanges sent so far; the final check proves no refusal sent anything.
    const std::size_t before = fake.sent().size();
    std::string large = startBody().dump();
    // Spaces go in before the closing brace, so the body stays valid JSON at exactly 100001 bytes:
    // a 90-byte dump gets 99911 spaces.
    large.insert(large.size() - 1, std::string(100001 - large.size(), ' '));
    const std::string status = "/mobile/generation/status";
    const std::string start = "/mobile/generation/start";
    const std::string job = "/mobile/generation/job";
    const std::string cancel = "/mobile/generation/cancel";
    const std::string pairFirst = "Pair this phone with Fraymark before generating a portrait.";
    const std::string removed =
        "This Fraymark connection was removed. Pair this phone again to continue.";
    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::string body;
        std::optional<std::string> token;
        int status;
        std::string error;
    };
    // The order of checks shows in the cases: the token comes first, so an unknown token is 401
    // even on GET; then the method gives 404; then the body and character give 403; and only then
    // is the job looked up, which gives 404.
    const Case cases[] = {
        {"no token", "POST", status, Json{{"characterId", X}}.dump(), std::nullopt, 401, pairFirst},
        {"no token, GET", "GET", job, "", std::nullopt, 401, pairFirst},
        {"unknown token, GET", "GET", start, "", "gone", 401, removed},
        {"unknown token", "POST", status, Json{{"characterId", X}}.dump(), "gone", 401, removed},
        {"GET with a paired token", "GET", status, "", ana, 404, "Not found."},
        {"HEAD with a paired token", "HEAD", cancel, "", ana, 404, "Not found."},
        {"status without a character", "POST", status, "{}", ana, 403, readiness},
        {"status, body not JSON", "POST", status, "characterId", ana, 403, readiness},
        {"status of another phone's character", "POST", status, Json{{"characterId", Y}}.dump(),
         ana, 403, readiness},
        {"start of 100001 bytes", "POST", start, large, ana, 403, startRefused},
        {"start, revision as text", "POST", start,
         with(startBody(), "expectedRevision", "2").dump(), ana, 403, startRefused},
        {"start, revision 2.5", "POST", start, with(startBody(), "expectedRevision", 2.5).dump(),
         ana, 403, startRefused},
        {"start, revision 1e300", "POST", start,
         with(startBody(), "expectedRevision", 1e300).dump(), ana, 403, startRefused},
        {"start, revision true", "POST", start, with(startBody(), "expectedRevision", true).dump(),
         ana, 403, startRefused},
        {"start without a profile", "POST", start, without(startBody(), "profile").dump(), ana, 403,
         startRefused},
        {"start, profile not an object", "POST", start, with(startBody(), "profile", "ink").dump(),
         ana, 403, startRefused},
        {"start without an operation id", "POST", start, without(startBody(), "operationId").dump(),
         ana, 403, startRefused},
        {"start of another phone's character", "POST", start, startBody(Y).dump(), ana, 403,
         startRefused},
        {"job of this phone, another character", "POST", job,
         Json{{"characterId", Y}, {"jobId", "job-a"}}.dump(), ana, 404, jobMissing},
        {"job of another phone", "POST", job, Json{{"characterId", X}, {"jobId", "job-b"}}.dump(),
         ana, 404, jobMissing},
        {"unknown job", "POST", cancel, Json{{"characterId", X}, {"jobId", "job-z"}}.dump(), ana,
         404, jobMissing},
        {"job id not text", "POST", cancel, Json{{"characterId", X}, {"jobId", 1}}.dump(), ana, 404,
         jobMissing},
    };
    // No exchange is answered in this loop, so a count of one proves each refusal completes inside
    // handleGeneration itself.
    for (const auto& c : cases) {
        auto outcome = relayRaw(c.path, c.body, c.token, c.method);
        EXPECT_EQ(outcome->calls, 1) << c.what;
        EXPECT_EQ(outcome->status, c.status) << c.what;
        EXPECT_EQ(outcome->error(), c.error) << c.what;
    }
    EXPECT_EQ(fake.sent().size(), before);
}

TEST_F(GenerationTest, WhatGoesOnTheWire) {
    // The jobId is dropped: the relayed body below carries only the character id and the owner.
    auto status =
        relay("/mobile/generation/status", {{"characterId", X}, {"jobId", "ignored"}}, ana);
    // Checked when the relay is answered, which proves the status completion waits for the
    // sibling's answer and does not run early.
    answerRelays(reply(200, R"({"ready":true,"host":"ready"})"),
                 [&](const HttpExchange&) { EXPECT_EQ(status->calls, 0); });
    EXPECT_EQ(status->calls, 1);
    EXPECT_EQ(status->body, Json({{"ready", true}, {"host", "ready"}}));
    auto sent = fake.sent();
    // Exactly two exchanges: the token request first, then the relay that uses its token.
    ASSERT_EQ(sent.size(), 2u);
    const HttpExchange& token = sent[0];
    EXPECT_EQ(token.method, "GET");
    EXPECT_EQ(token.url, "http://127.0.0.1:3214/api/characters/status");
    EXPECT_EQ(
        token.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Origin", "http://127.0.0.1:8766"}}));
    EXPECT_TRUE(token.body.empty());
    // The deadlines are the fixture's tokenDeadline and relayDeadline; the body caps show the
    // relay allows twice what a token answer may be.
    EXPECT_EQ(token.deadline, std::chrono::milliseconds(4000));
    EXPECT_EQ(token.bodyCap, 16000000u);
    const HttpExchange& relayed = sent[1];
    EXPECT_EQ(relayed.method, "POST");
    EXPECT_EQ(relayed.url, "http://127.0.0.1:3214/api/generation/status");
    EXPECT_EQ(relayed.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/json"},
                                   {"Origin", "http://127.0.0.1:8766"},
                                   {"X-Dunmarrow-Token", siblingToken}}));
    // ownerId is the phone's token as the test holds it, added by the host next to the character
    // id.
    EXPECT_EQ(relayed.body, Json({{"characterId", X}, {"ownerId", ana}}).dump());
    EXPECT_EQ(relayed.deadline, std::chrono::milliseconds(5000));
    EXPECT_EQ(relayed.bodyCap, 32000000u);

    // A start copies the profile, and "direction" only when the phone sent the key.
    relay("/mobile/generation/start", with(startBody(), "expectedRevision", 2.0), ana);
    answerRelays(reply(500, "{}"));
    EXPECT_EQ(fake.sent().back().url, "http://127.0.0.1:3214/api/generation/start");
    EXPECT_EQ(json::parse(fake.sent().back().body).value(),
              Json({{"ownerId", ana},
                    {"characterId", X},
                    {"operationId", "op-1"},
                    {"expectedRevision", 2},
                    {"profile", {{"style", "ink"}}}}));
    // A null direction still counts as sent, so the key goes on with its null.
    relay("/mobile/generation/start", with(startBody(), "direction", nullptr), ana);
    answerRelays(reply(500, "{}"));
    Json withDirection = json::parse(fake.sent().back().body).value();
    ASSERT_TRUE(withDirection.contains("direction"));
    EXPECT_TRUE(withDirection["direction"].is_null());

    recordJob(ana, X, "job-a");
    relay("/mobile/generation/job", {{"characterId", X}, {"jobId", "job-a"}}, ana);
    answerRelays(reply(200, "{}"));
    EXPECT_EQ(fake.sent().back().url, "http://127.0.0.1:3214/api/generation/job");
    // A job poll waits 25000 ms, longer than the 5000 ms relayDeadline that status, start and
    // cancel use.
    EXPECT_EQ(fake.sent().back().deadline, std::chrono::milliseconds(25000));
    EXPECT_EQ(json::parse(fake.sent().back().body).value(),
              Json({{"ownerId", ana}, {"characterId", X}, {"jobId", "job-a"}}));
    relay("/mobile/generation/cancel", {{"characterId", X}, {"jobId", "job-a"}}, ana);
    answerRelays(reply(200, "{}"));
    EXPECT_EQ(fake.sent().back().url, "http://127.0.0.1:3214/api/generation/cancel");
    EXPECT_EQ(fake.sent().back().deadline, std::chrono::milliseconds(5000));
}

// Cases are paired at the length limits, 31 and 32, then 256 and 257, so each edge is checked from
// both sides.
TEST(PhoneGenerationReplies, TokenIsTakenOnlyFromAGoodAnswer) {
    struct Case {
        const char* what;
        HttpReply reply;
        bool token;
    };
    // Only the oversized flag differs from a good answer, so that flag alone must make tokenFrom
    // refuse it.
    auto oversized = tokenReply();
    oversized.oversized = true;
    const Case cases[] = {
        {"32 characters", tokenReply(std::string(32, 'a')), true},
        {"256 characters", tokenReply(std::string(256, 'a')), true},
        {"31 characters", tokenReply(std::string(31, 'a')), false},
        {"257 characters", tokenReply(std::string(257, 'a')), false},
        {"a line break inside",
         tokenReply(std::string(20, 'a') + "\r\nX-Evil: 1" + std::string(20, 'a')), false},
        {"a control character", tokenReply(std::string(20, 'a') + "\x01" + std::string(20, 'a')),
         false},
        {"DEL", tokenReply(std::string(20, 'a') + "\x7F" + std::string(20, 'a')), false},
        {"status 201", reply(201, tokenReply().body), false},
        {"another service", reply(200, Json{{"service", "x"}, {"token", siblingToken}}.dump()),
         false},
        {"token not text", reply(200, R"({"service":"dunmarrow-dravell-v1","token":5})"), false},
        {"not an object", reply(200, "[]"), false},
        {"not JSON", reply(200, "token"), false},
        {"too large", oversized, false},
        {"refused", failed(HttpReply::Failure::refused), false},
        {"timed out", failed(HttpReply::Failure::timedOut), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PhoneSessionHost::tokenFrom(c.reply).has_value(), c.token) << c.what;
    }
}

// Any status counts, redirects and errors included, if the body parses as JSON, even a bare
// number; an empty body, non-JSON, an oversized body or a transport failure gives no answer.
TEST(PhoneGenerationReplies, ARealAnswerIsAnyStatusWithJSON) {
    auto oversized = reply(200, "{}");
    oversized.oversized = true;
    struct Case {
        const char* what;
        HttpReply reply;
        std::optional<std::pair<int, Json>> answer;
    };
    const Case cases[] = {
        {"object", reply(201, R"({"jobId":"J"})"), std::pair<int, Json>{201, {{"jobId", "J"}}}},
        {"bare value", reply(200, "5"), std::pair<int, Json>{200, 5}},
        {"redirect with JSON", reply(307, R"({"moved":true})"),
         std::pair<int, Json>{307, {{"moved", true}}}},
        {"error with JSON", reply(404, R"({"error":"x"})"),
         std::pair<int, Json>{404, {{"error", "x"}}}},
        {"no body", reply(204, ""), std::nullopt},
        {"not JSON", reply(200, "<html>"), std::nullopt},
        {"too large", oversized, std::nullopt},
        {"timed out", failed(HttpReply::Failure::timedOut), std::nullopt},
        {"shut down", failed(HttpReply::Failure::shutdown), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PhoneSessionHost::relayAnswer(c.reply), c.answer) << c.what;
    }
}

// A status check always answers 200 with a readiness object telling which app is missing, while a
// start answers 503 with an error; a sibling answer with JSON is passed on as it stands, except a
// status 5xx, which reads as Ostrel being unavailable.
TEST_F(GenerationTest, FallbacksWhenTheSiblingsAreMissing) {
    const Json hostUnavailable = {
        {"host", "unavailable"},
        {"ostrel", "unknown"},
        {"key", "unknown"},
        {"ready", false},
        {"message", "Open Tolvane Dravell on the GM computer to connect to Ostrel."}};
    const Json ostrelUnavailable = {
        {"host", "ready"},
        {"ostrel", "unavailable"},
        {"key", "unknown"},
        {"ready", false},
        {"message", "Ostrel is unavailable. Open Ostrel and Dravell on the GM computer."}};
    const Json openDravell = {{"error", "Open Tolvane Dravell on the GM computer to continue."}};
    const Json openBoth = {
        {"error",
         "Dravell or Ostrel is unavailable. Open both apps on the GM computer and try again."}};
    struct Case {
        const char* what;
        const char* path;
        std::vector<HttpReply> replies;
        int status;
        Json body;
    };
    const Case cases[] = {
        {"status, no token",
         "/mobile/generation/status",
         {failed(HttpReply::Failure::refused)},
         200,
         hostUnavailable},
        {"start, no token", "/mobile/generation/start", {reply(200, "{}")}, 503, openDravell},
        {"status, no answer",
         "/mobile/generation/status",
         {tokenReply(), failed(HttpReply::Failure::timedOut)},
         200,
         ostrelUnavailable},
        {"status, 500",
         "/mobile/generation/status",
         {tokenReply(), reply(500, R"({"error":"x"})")},
         200,
         ostrelUnavailable},
        {"status, 503 without JSON",
         "/mobile/generation/status",
         {tokenReply(), reply(503, "")},
         200,
         ostrelUnavailable},
        {"status, 404 passed on",
         "/mobile/generation/status",
         {tokenReply(), reply(404, R"({"error":"no"})")},
         404,
         {{"error", "no"}}},
        {"start, no answer",
         "/mobile/generation/start",
         {tokenReply(), reply(200, "not json")},
         503,
         openBoth},
        {"start, 500 passed on",
         "/mobile/generation/start",
         {tokenReply(), reply(500, R"({"error":"x"})")},
         500,
         {{"error", "x"}}},
    };
    for (const auto& c : cases) {
        // A start needs the full body to get past the refusals; status needs only the character
        // id.
        Json body = std::string(c.path) == "/mobile/generation/start" ? startBody()
                                                                      : Json{{"characterId", X}};
        auto outcome = relay(c.path, body, ana);
        std::size_t next = 0;
        // Replies are given in order; at() throws if the host sends more exchanges than the case
        // lists, so a one-reply case also proves nothing follows a failed token request.
        fake.answerAll([&](const HttpExchange&) { return c.replies.at(next++); });
        EXPECT_EQ(outcome->calls, 1) << c.what;
        EXPECT_EQ(outcome->status, c.status) << c.what;
        EXPECT_EQ(outcome->body, c.body) << c.what;
    }
    // Passes when the job map is absent or empty: no fallback records a job.
    EXPECT_FALSE(host->state().generationJobs && !host->state().generationJobs->empty());
}

TEST_F(GenerationTest, AStartedJobIsRecordedUnderTheDigest) {
    struct Case {
        const char* what;
        HttpReply answer;
        int status;
        bool recorded;
    };
    // A 2xx answer without a text jobId in an object becomes 502, while a refusal such as 409 is
    // passed on and records nothing, even with a jobId.
    const Case cases[] = {
        {"no job id", reply(200, R"({"queued":true})"), 502, false},
        {"job id not text", reply(200, R"({"jobId":7})"), 502, false},
        {"not an object", reply(201, R"(["J"])"), 502, false},
        {"refused by the sibling", reply(409, R"({"jobId":"J"})"), 409, false},
        {"accepted", reply(202, R"({"jobId":"J","eta":3})"), 202, true},
    };
    for (const auto& c : cases) {
        auto outcome = relay("/mobile/generation/start", startBody(), ana);
        answerRelays(c.answer);
        EXPECT_EQ(outcome->status, c.status) << c.what;
        if (c.status == 502) {
            EXPECT_EQ(outcome->error(), "Dravell returned an invalid portrait job response.");
        } else {
            // A passed-on answer keeps the sibling's body unchanged, extra keys such as eta
            // included.
            EXPECT_EQ(outcome->body, json::parse(c.answer.body).value()) << c.what;
        }
        auto jobs = host->state().generationJobs;
        EXPECT_EQ(jobs && jobs->count("J"), c.recorded) << c.what;
    }
    // The file holds the job under the digest of the token, with createdAt as now in seconds: now
    // = 5000 ms would give 5.0.
    auto saved = PhoneState::decode(fileText());
    ASSERT_TRUE(saved && saved->generationJobs);
    EXPECT_EQ(saved->generationJobs->at("J"),
              (PhoneGenerationJob{digestOf(ana), X, static_cast<double>(now) / 1000.0}));
    // The raw token never reaches the file, only its digest.
    EXPECT_EQ(fileText().find(ana), std::string::npos);
}

// The phone learns a recorded job once the job is on disk; a job that cannot be written is
// refused and not kept.
TEST_F(GenerationTest, ARecordedJobIsAnsweredOnceItIsOnDisk) {
    // With writes held back, the completion must wait for the write: calls stays 0 until
    // runWrites.
    holdBackWrites(true);
    auto started = relay("/mobile/generation/start", startBody(), ana);
    answerRelays(reply(202, R"({"jobId":"J"})"));
    EXPECT_EQ(started->calls, 0);
    runWrites();
    EXPECT_EQ(started->status, 202);
    EXPECT_EQ(PhoneState::decode(fileText())->generationJobs->count("J"), 1u);
    holdBackWrites(false);

    std::filesystem::remove(file());
    // A directory at the file's path makes the write fail; the start gets 503 and K is dropped,
    // while J from before stays in memory.
    std::filesystem::create_directories(file());  // a directory where the file belongs
    auto refused = relay("/mobile/generation/start", startBody(), ana);
    answerRelays(reply(202, R"({"jobId":"K"})"));
    EXPECT_EQ(refused->calls, 1);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->error(),
              "Fraymark could not save this change: the computer's disk is full or cannot be "
              "written.");
    EXPECT_EQ(host->state().generationJobs->count("K"), 0u);
    EXPECT_EQ(host->state().generationJobs->count("J"), 1u);
}

// Each change runs while the start's relay waits for its answer, and the answer is then refused
// even if the character is shared again, because sharing is checked against how it was when the
// start went out.
TEST_F(GenerationTest, AnswersAreCheckedAgainstTheSessionAsItIsWhenTheyArrive) {
    const std::string noLonger = "This character is no longer shared with Fraymark.";
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
    };
    const Case cases[] = {
        {"stopped sharing", [&] { share(ana, {}); }},
        {"stopped and shared again",
         [&] {
             share(ana, {});
             share(ana, {X});
         }},
        {"unpaired", [&] { phone("/mobile/unpair", ana); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        share(ana, {X});
        auto outcome = relay("/mobile/generation/start", startBody(), ana);
        answerRelays(reply(200, R"({"jobId":"J"})"), [&](const HttpExchange&) { c.meanwhile(); });
        EXPECT_EQ(outcome->status, 403);
        EXPECT_EQ(outcome->error(), noLonger);
        auto jobs = host->state().generationJobs;
        EXPECT_FALSE(jobs && jobs->count("J"));
        // Unpairing removes the token's digest from the session, so the phone pairs again to give
        // the next case a working token.
        if (!host->state().tokens.count(digestOf(ana))) ana = pair("Ana");
    }
}

// An epoch matters only to a start on its way: it is kept from the first unsharing while one
// is, and goes with the last answer.
TEST_F(GenerationTest, AnEpochIsKeptOnlyWhileAStartMayAnswer) {
    // Epochs are keyed by the token digest and the character id, joined by a colon.
    const std::string key = digestOf(ana) + ":" + X;
    auto epochs = [&] { return *host->state().generationEpochs; };
    auto first = relay("/mobile/generation/start", startBody(), ana);
    auto second = relay("/mobile/generation/start", startBody(), ana);
    // takeAll hands over the waiting exchanges with their answer callbacks; both are still token
    // requests here.
    auto waiting = fake.takeAll();
    ASSERT_EQ(waiting.size(), 2u);
    share(ana, {});
    share(ana, {X});
    share(ana, {});
    // Two unsharings while the starts wait bring the epoch to 2; the sharing in between does not
    // lower it.
    EXPECT_EQ(epochs(), (std::map<std::string, std::int64_t>{{key, 2}}));
    // Bo's unsharing, with nothing of his on its way, keeps nothing.
    share(bo, {});
    EXPECT_EQ(epochs().size(), 1u);
    // X is shared again before either answer, yet both starts are refused, as the epoch moved.
    share(ana, {X});

    auto relayAndAccept = [&](const HttpExchange&) { return reply(200, R"({"jobId":"J"})"); };
    // The first token answer sends the first relay, which answerAll then accepts; the epoch stays
    // while the second start may still answer.
    waiting[0].second(tokenReply());
    fake.answerAll(relayAndAccept);
    EXPECT_EQ(first->status, 403);
    EXPECT_EQ(epochs(), (std::map<std::string, std::int64_t>{{key, 2}}));
    // The second and last start's answer takes the epoch away.
    waiting[1].second(tokenReply());
    fake.answerAll(relayAndAccept);
    EXPECT_EQ(second->status, 403);
    EXPECT_TRUE(epochs().empty());
    // The next write leaves it out of the file.
    share(ana, {X, Y.substr(0, 35) + "c"});
    EXPECT_TRUE(PhoneState::decode(fileText())->generationEpochs->empty());
    share(ana, {X});

    // A start refused by the sibling or answered badly ends all the same.
    for (const auto& answer :
         {reply(409, "{}"), reply(200, "{}"), failed(HttpReply::Failure::refused)}) {
        auto outcome = relay("/mobile/generation/start", startBody(), ana);
        auto pending = fake.takeAll();
        ASSERT_EQ(pending.size(), 1u);
        // The token is answered first so the relay is out; one unsharing after it gives an epoch
        // of 1 to clear.
        pending[0].second(tokenReply());
        share(ana, {});
        share(ana, {X});
        EXPECT_EQ(epochs().size(), 1u);
        fake.answerAll([&](const HttpExchange&) { return answer; });
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_TRUE(epochs().empty());
    }
    // A started job with nothing moved meanwhile leaves no epoch either.
    recordJob(ana, X, "job-a");
    EXPECT_TRUE(epochs().empty());
}

TEST_F(GenerationTest, PollsAreRevokedWhenTheirJobOrPhoneIsGone) {
    const std::string revoked = "Portrait job access was revoked.";
    recordJob(ana, X, "job-a");
    auto polled = relay("/mobile/generation/job", {{"characterId", X}, {"jobId", "job-a"}}, ana);
    answerRelays(reply(200, R"({"state":"running"})"));
    EXPECT_EQ(polled->body, Json({{"state", "running"}}));

    // Unpaired while the poll is on its way, and the sibling's answer is a fallback.
    auto cancel = relay("/mobile/generation/cancel", {{"characterId", X}, {"jobId", "job-a"}}, ana);
    auto poll = relay("/mobile/generation/job", {{"characterId", X}, {"jobId", "job-a"}}, ana);
    phone("/mobile/unpair", ana);
    // Whatever the sibling does, a refused cancel or a finished poll, both phones' requests end as
    // revoked with 404.
    fake.answerAll([&](const HttpExchange& exchange) {
        if (tokenExchange(exchange)) return tokenReply();
        if (text::endsWith(exchange.url, "/cancel")) return failed(HttpReply::Failure::refused);
        return reply(200, R"({"state":"done"})");
    });
    for (const auto& outcome : {cancel, poll}) {
        EXPECT_EQ(outcome->status, 404);
        EXPECT_EQ(outcome->error(), revoked);
    }
}

TEST_F(GenerationTest, JobsAreKeptSevenDaysAndAtMostTwoHundredFifty) {
    const std::string d = digestOf(ana);
    const double nowSeconds = static_cast<double>(now) / 1000.0;
    Json state = json::parse(fileText()).value();
    Json jobs = Json::object();
    // 248 jobs made 1000 down to 753 seconds ago, so job-0 is the oldest of them; with the two
    // below, the file holds 250.
    for (int i = 0; i < 248; ++i) {
        jobs["job-" + std::to_string(i)] = {
            {"owner", d}, {"characterId", X}, {"createdAt", nowSeconds - 1000 + i}};
    }
    // 604800 seconds is seven days; the half second more puts "older" just past the limit.
    jobs["exactly-7-days"] = {{"owner", d}, {"characterId", X}, {"createdAt", nowSeconds - 604800}};
    jobs["older"] = {{"owner", d}, {"characterId", X}, {"createdAt", nowSeconds - 604800.5}};
    state["generationJobs"] = jobs;  // 250 jobs
    // The host goes before the file is written, and build makes a new host that reads the written
    // state.
    host.reset();
    writeFile(state.dump());
    build();

    // The job older than seven days goes as the new one comes; one of exactly seven stays.
    recordJob(ana, X, "newest");
    auto kept = *host->state().generationJobs;
    EXPECT_EQ(kept.size(), 250u);
    EXPECT_FALSE(kept.count("older"));
    EXPECT_TRUE(kept.count("exactly-7-days"));

    // With 250 kept, each new job pushes out the single oldest.
    recordJob(ana, X, "one-more");
    kept = *host->state().generationJobs;
    EXPECT_EQ(kept.size(), 250u);
    EXPECT_FALSE(kept.count("exactly-7-days"));
    EXPECT_TRUE(kept.count("job-0"));
    recordJob(ana, X, "and-another");
    kept = *host->state().generationJobs;
    EXPECT_EQ(kept.size(), 250u);
    EXPECT_FALSE(kept.count("job-0"));
    EXPECT_TRUE(kept.count("job-1") && kept.count("one-more") && kept.count("and-another"));
}

TEST_F(GenerationTest, AHostGoneWhileRelaysWaitAnswersEachOnce) {
    auto status = relay("/mobile/generation/status", {{"characterId", X}}, ana);
    auto start = relay("/mobile/generation/start", startBody(), ana);
    // One relay past its token request, the other still waiting for it.
    auto waiting = fake.takeAll();
    ASSERT_EQ(waiting.size(), 2u);
    // Answering the first token request sends its relay; the second is answered only after the
    // host is gone.
    waiting[0].second(tokenReply());
    host.reset();
    waiting[1].second(tokenReply());
    answerRelays(reply(200, R"({"jobId":"J"})"));
    // Both get the shutdown answer once, whichever stage they had reached.
    for (const auto& outcome : {status, start}) {
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->status, 503);
        EXPECT_EQ(outcome->error(), "Fraymark is shutting down.");
    }
}

TEST_F(GenerationTest, CompletionsNeverRunUnderTheLock) {
    // A completion that calls straight back into the host would deadlock under its lock.
    auto reenter = [&](int, Json) { EXPECT_EQ(call("GET", "/mobile/host").status, 200); };
    // Without a token the completion runs at once, inside this call.
    host->handleGeneration("POST", "/mobile/generation/status", {}, "{}", reenter);
    host->handleGeneration("POST", "/mobile/generation/status",
                           {{"authorization", "Bearer " + ana}}, Json{{"characterId", X}}.dump(),
                           reenter);
    answerRelays(reply(200, "{}"));
    // The poll needs a recorded job, or it would be answered at once as not found instead of after
    // a relay.
    recordJob(ana, X, "job-a");
    host->handleGeneration("POST", "/mobile/generation/job", {{"authorization", "Bearer " + ana}},
                           Json{{"characterId", X}, {"jobId", "job-a"}}.dump(), reenter);
    answerRelays(reply(200, "{}"));
}

}  // namespace
}  // namespace tolvane
