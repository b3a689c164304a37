/*
 * Tests a settings owner that answers local requests. It keeps a dataset identifier in a file,
 * pairs one Settings installation through an automatic offer and a code exchange that yields a
 * bearer token, and gates adapter operations on that grant. It also runs a reviewed reset: a
 * commit is parked until the local page polls and acknowledges it, or until a timer ends it. The
 * fixture builds each owner with a movable clock, a fake scheduler and hook lambdas for the phone
 * host and encounter store, so tests can make steps fail or throw. handle() returns an immediate
 * answer, or status 0 now and a completion call later.
 */
#include "settings_link/settings_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "support/descriptors.hpp"
#include "support/fake_scheduler.hpp"
#include "support/test_env.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Counts = FraymarkSettingsOwner::Counts;

// Start of the controllable clock in milliseconds. Every expiry and freshness window in these
// tests is measured from it.
constexpr std::int64_t noon = 1769860800000;  // 2026-01-31T12:00:00Z
// Lower-case UUID of the paired installation. The grant keeps only this form, so upper-case or
// braced variants are refused at pairing.
const std::string installation = "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";
// A second installation, used to show that a grant can be replaced and that a mismatched
// installation is refused.
const std::string otherInstallation = "0b0b0b0b-1111-4222-8333-444455556666";
// Sixty-four lower-case hex digits, the only fingerprint shape the report accepts: 63 digits,
// capitals or a trailing line break are all 400.
const std::string fingerprint(64, 'a');

// The answers a deferred commit received; the timer may answer from another thread.
struct Later {
    // Guards answers, because a completion may be called from the timer thread while the test
    // thread reads.
    std::mutex mutex;
    // Status and body of each deferred answer, in arrival order.
    std::vector<std::pair<int, Json>> answers;

    // The returned lambda captures this, so the Later must outlive any pending call. Each deferred
    // answer is asserted to hold exactly one status entry.
    DeferredRoutes::DeferredCompletion completion() {
        return [this](std::map<int, Json> answer) {
            std::lock_guard guard(mutex);
            ASSERT_EQ(answer.size(), 1u);
            answers.emplace_back(answer.begin()->first, answer.begin()->second);
        };
    }
    // Read under the lock so a count taken after a timer thread joins sees every answer it
    // delivered.
    std::size_t count() {
        std::lock_guard guard(mutex);
        return answers.size();
    }
    // Expects exactly one answer. On none it returns status -1 with a null body, so structured
    // bindings in the callers still get values and the test fails on the status check.
    std::pair<int, Json> only() {
        std::lock_guard guard(mutex);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? std::pair<int, Json>{-1, nullptr} : answers.front();
    }
};

// Builds a request with the loopback host header the owner accepts. Extra headers override or add
// to it. A null body leaves the body empty, which the routes treat as no body.
Request request(std::string method, std::string path, const Json& body = nullptr,
                const Headers& extra = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = {{"host", "127.0.0.1:8766"}};
    // Extras are applied after the host, so a test can replace the host, as the foreign-host
    // dispatch case does.
    for (const auto& [name, value] : extra) r.headers[name] = value;
    if (!body.is_null()) r.body = json::write(body);
    return r;
}

// Compares against the owner's own envelope builder, so status, code, message and the retryable
// flag are checked without restating the JSON layout.
void expectEnvelope(const Answer& answer, int status, const std::string& code,
                    const std::string& message, bool retryable) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, FraymarkSettingsOwner::envelope(code, message, retryable))
        << answer.body.dump();
}

// Each test gets a fresh temporary folder. Declaration order matters: the clock, the timers and
// the hook state are initialised before owner, because make() captures them.
struct OwnerTest : ::testing::Test {
    testing::TempFolder dir;
    fs::path folder = dir / "support";
    // Atomic because the clock hook may be read on the timer thread in the race test while the
    // test thread moves the time.
    std::atomic<std::int64_t> now{noon};
    testing::FakeScheduler timers;

    // The phone host and encounter store as the owner sees them.
    Counts phoneCounts{{"pairedPhones", 2}, {"sharedCharacters", 3}, {"displayDevices", 1}};
    // When set, resetLocalData reports failure after counting the attempt and running
    // duringPhoneReset.
    bool phoneResetFails = false;
    int phoneResets = 0;
    // Runs inside the phone reset, before counts are cleared, so a test can throw or fire timers
    // in the middle of an acknowledgement.
    std::function<void()> duringPhoneReset;
    // Reported by the owner as encounterReceipts, so the summary shows 4 until a reset succeeds.
    std::int64_t encounterCommands = 4;
    bool encounterResetFails = false;
    std::function<void()> duringEncounterReset;
    // Counts attempts, not successes. The failure cases use it to tell whether the encounter step
    // ran after the phone step.
    int encounterResets = 0;
    // While set, arming a timer throws.
    bool scheduleFails = false;

    // make() reads this, so a change takes effect only for owners made afterwards.
    std::string appVersion = "1.2.3";
    // Built during fixture construction, after every member make() uses, since members initialise
    // in declaration order.
    std::shared_ptr<FraymarkSettingsOwner> owner = make();
    std::string token;

    // Each call gives a new owner over the same folder, which stands for a restart. The in-memory
    // report, previews and parked commit are not carried over.
    std::shared_ptr<FraymarkSettingsOwner> make() {
        FraymarkSettingsOwner::Options options;
        options.folder = folder;
        options.now = [this] { return now.load(); };
        // Wraps the fake scheduler's arm function. When scheduleFails is set it throws before
        // arming, which lets a test check that a commit whose timer cannot be set leaves nothing
        // parked.
        options.schedule = [this, arm = timers.schedule()](std::int64_t delayMs,
                                                           std::function<void()> work) {
            if (scheduleFails) throw std::runtime_error("no timer");
            arm(delayMs, std::move(work));
        };
        options.appVersion = appVersion;
        options.hooks.localResetSummary = [this] { return phoneCounts; };
        // Returns the counts held before the reset, or nothing on failure. A throw from
        // duringPhoneReset leaves phoneCounts untouched, since it happens before they are zeroed.
        options.hooks.resetLocalData = [this]() -> std::optional<Counts> {
            ++phoneResets;
            if (duringPhoneReset) duringPhoneReset();
            if (phoneResetFails) return std::nullopt;
            Counts before = phoneCounts;
            phoneCounts = {{"pairedPhones", 0}, {"sharedCharacters", 0}, {"displayDevices", 0}};
            return before;
        };
        // Read live on every call, so a test can change encounterCommands between steps.
        options.hooks.encounterCount = [this] { return encounterCommands; };
        // Counts the attempt and runs the hook first, then empties memory, then reports failure. A
        // failed save therefore still leaves the count at zero, as the inline comment says.
        options.hooks.resetEncounters = [this]() -> std::optional<std::int64_t> {
            ++encounterResets;
            if (duringEncounterReset) duringEncounterReset();
            std::int64_t before = encounterCommands;
            encounterCommands = 0;  // memory is emptied even when the save fails
            if (encounterResetFails) return std::nullopt;
            return before;
        };
        return FraymarkSettingsOwner::create(std::move(options));
    }

    // Passes the caller's Later, or a local one when none is given. Without a caller's Later, any
    // deferred answer counts as a failure. A request handle() does not claim makes the answer
    // empty; that is flagged and mapped to status -1.
    Answer call(const Request& r, Later* later = nullptr) {
        Later ignored;
        auto answer = owner->handle(r, (later ? later : &ignored)->completion());
        EXPECT_TRUE(answer) << r.method << " " << r.path;
        if (!later) {
            EXPECT_EQ(ignored.count(), 0u);
        }
        return answer.value_or(Answer{-1, nullptr});
    }

    // The protocol header must read exactly "1", and the installation header must match the body's
    // id byte for byte.
    Headers settingsHeaders(const std::string& who = installation) {
        return {{"x-tolvane-settings-protocol", "1"}, {"x-tolvane-settings-installation", who}};
    }
    // Sends a body and headers to the automatic pairing route as given, so tests can pair or break
    // the two separately.
    Answer automatic(const Json& body, const Headers& headers) {
        return call(request("POST", "/api/settings/pairing/automatic", body, headers));
    }
    // The four permitted operations in the order the grants list gives them, plus the installation
    // id.
    Json automaticBody(const std::string& who = installation) {
        return {{"operations", FraymarkSettingsGrants::operations()},
                {"settingsInstallationId", who}};
    }
    // Pairs in two steps: the automatic offer returns a code, and the exchange turns that code
    // into a token. The token is kept for grantHeaders. A fatal assertion here ends only this
    // helper, not the calling test.
    void pair(const std::string& who = installation) {
        auto offer = automatic(automaticBody(who), settingsHeaders(who));
        ASSERT_EQ(offer.status, 200) << offer.body.dump();
        auto grant = call(request(
            "POST", "/api/settings/pairing/exchange",
            {{"protocolVersion", 1}, {"settingsInstallationId", who}, {"code", offer.body["code"]}},
            settingsHeaders(who)));
        ASSERT_EQ(grant.status, 200) << grant.body.dump();
        token = grant.body["token"];
    }
    // The exact form the adapter gate accepts: grant type "settings-admin" in lower case, and
    // "Bearer " with a capital B.
    Headers grantHeaders() {
        Headers h = settingsHeaders();
        h["x-tolvane-settings-grant-type"] = "settings-admin";
        h["authorization"] = "Bearer " + token;
        return h;
    }
    // Sets the protocol version and the current dataset id on the body, overwriting any values the
    // caller put under those keys.
    Request adapterRequest(const std::string& operation, Json body = Json::object()) {
        body["protocolVersion"] = 1;
        body["datasetId"] = owner->datasetId();
        return request("POST", "/api/settings/adapter/" + operation, body, grantHeaders());
    }
    Answer adapter(const std::string& operation, Json body = Json::object(),
                   Later* later = nullptr) {
        return call(adapterRequest(operation, std::move(body)), later);
    }
    // Always reports the same fingerprint, roster 5 and order 3, so repeated reports keep the
    // revision unless extra keys differ. Extra keys pass into the counts and so into the revision.
    Answer report(Json extra = Json::object()) {
        extra["fingerprint"] = fingerprint;
        extra["roster"] = 5;
        extra["order"] = 3;
        return call(request("POST", "/api/local-state", extra));
    }
    // A fresh preview of the current report; its id and revision.
    std::pair<std::string, std::string> previewNow() {
        auto answer = adapter("reset-preview");
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return {answer.body.value("previewId", ""), answer.body.value("revision", "")};
    }
    // The three fields a commit needs: operation id, preview id and the revision expected from
    // that preview.
    Json commitBody(const std::string& operationId, const std::pair<std::string, std::string>& p) {
        return {
            {"operationId", operationId}, {"previewId", p.first}, {"expectedRevision", p.second}};
    }
    // Polls the local page route. A null command means no commit is parked.
    std::optional<std::string> commandId() {
        auto polled = call(request("GET", "/api/local-reset"));
        const Json& command = polled.body["command"];
        if (command.is_null()) return std::nullopt;
        return command["id"].get<std::string>();
    }
    // Posts the acknowledgement the local page sends after it has cleared its own data.
    Answer ack(const Json& body) { return call(request("POST", "/api/local-reset/ack", body)); }
};

// --- dataset identifier ---

TEST_F(OwnerTest, DatasetIdIsKeptAsWrittenOrMadeAnew) {
    // Cases for the dataset id file: surrounding whitespace and upper case are kept as read, while
    // anything else, including a missing file, gives a new id.
    const struct {
        const char* name;
        std::optional<std::string> bytes;  // nothing: no file
        std::optional<std::string> kept;   // the id read back, or a new one is made
    } cases[] = {
        {"upper case with a line break", "ABCDEF01-2345-4678-9ABC-DEF012345678\n",
         "ABCDEF01-2345-4678-9ABC-DEF012345678"},
        {"spaces around", " \t0f8fad5b-d9cb-469f-a165-70867728950e \r\n",
         "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"junk", "junk", std::nullopt},
        {"two ids", "0f8fad5b-d9cb-469f-a165-70867728950e 0f8fad5b-d9cb-469f-a165-70867728950e",
         std::nullopt},
        {"invalid UTF-8", "0f8fad5b-d9cb-469f-a165-70867728950e\xff", std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    // Each case starts from an empty folder, so no id carries over from the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const auto file = folder / "settings-dataset-id";
        // What an interrupted write left behind goes, whatever the file holds.
        const auto leftover =
            folder / ".settings-dataset-id.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";
        // The temporary file is written before the owner is made, so each case checks that
        // construction removes it.
        ASSERT_TRUE(files::atomicWrite(leftover, "junk"));
        if (c.bytes) {
            ASSERT_TRUE(files::atomicWrite(file, *c.bytes));
        }
        // The inode taken here is compared afterwards. Equal bytes and an equal inode show the
        // file was neither rewritten nor replaced.
        struct stat before {};
        ::stat(file.c_str(), &before);
        auto made = make();
        EXPECT_FALSE(fs::exists(leftover));
        if (c.kept) {
            EXPECT_EQ(made->datasetId(), *c.kept);
            EXPECT_EQ(files::readRegularFile(file, 200).bytes, *c.bytes);  // not rewritten
            struct stat after {};
            ::stat(file.c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino);
        } else {
            // A new id is a valid lower-case UUID, saved as bare bytes with no line break, and a
            // second owner reads back the same id.
            EXPECT_TRUE(uuid::valid(made->datasetId()));
            EXPECT_EQ(made->datasetId(), text::asciiLower(made->datasetId()));
            EXPECT_EQ(files::readRegularFile(file, 200).bytes, made->datasetId());
            EXPECT_EQ(make()->datasetId(), made->datasetId());  // and kept from then on
        }
    }
}

// A directory occupies the id path, so saving fails. Each owner then makes its own random id, so
// two owners differ, and the directory is left in place.
TEST_F(OwnerTest, DatasetIdHoldsForTheRunWhenItCannotBeSaved) {
    fs::remove_all(folder);
    fs::create_directories(folder / "settings-dataset-id" / "inner");
    auto first = make();
    EXPECT_TRUE(uuid::valid(first->datasetId()));
    EXPECT_NE(make()->datasetId(), first->datasetId());
    EXPECT_TRUE(fs::is_directory(folder / "settings-dataset-id" / "inner"));
}

// A read that fails for a passing reason (here: out of descriptors) gives the data no new
// identity: the Settings routes answer as an unavailable store does until the file can be read.
TEST_F(OwnerTest, DatasetIdThatCannotBeReadNowIsReadLater) {
    // Pairs first so the grant exists. The descriptor exhaustion runs in a death-test child, so
    // neither it nor the replaced owner affects this process. Failures are gathered in a string
    // and reported through the exit code.
    pair();
    const std::string id = owner->datasetId();
    const auto file = folder / "settings-dataset-id";
    EXPECT_EXIT(
        {
            std::string failures;
            auto expect = [&](bool holds, const char* what) {
                // Collects each failed check by name, because the child reports through its exit
                // code.
                if (!holds) failures += std::string(what) + "; ";
            };
            {
                testing::ExhaustedDescriptors exhausted;
                expect(exhausted.full(), "descriptors left");
                owner = make();
                expect(owner->datasetId().empty(), "an identifier was made");
                auto offer = automatic(automaticBody(), settingsHeaders());
                expect(
                    offer.status == 503 &&
                        offer.body == FraymarkSettingsOwner::envelope(
                                          "storage-full",
                                          "Fraymark could not save its Settings connection.", true),
                    "pairing answered");
                // Not even an empty identifier matches the unknown one.
                expect(adapter("status").status == 403, "adapter answered");
            }
            auto later = adapterRequest("status");
            later.body = json::write(Json{{"protocolVersion", 1}, {"datasetId", id}});
            auto status = call(later);
            expect(status.status == 200 && status.body["datasetId"] == id, "status later");
            expect(owner->datasetId() == id, "identifier later");
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Back in the parent, the file still holds the original id, so the child's failed read made no
    // new identity on disk.
    EXPECT_EQ(files::readRegularFile(file, 200).bytes, id);
}

// --- dispatch ---

TEST_F(OwnerTest, DispatchClaimsOnlyTheOwnersLocalRoutes) {
    // A well-formed grant body, reused for the GET of an adapter path to show that the method
    // alone leads to refusal.
    const Json grantBody = {{"protocolVersion", 1}, {"datasetId", owner->datasetId()}};
    auto lan = adapterRequest("status");
    // A non-local request is left to other routes even on an adapter path.
    lan.local = false;
    auto foreignHost = request("GET", "/api/local-reset");
    // A foreign host is claimed but answered 404, not passed on.
    foreignHost.headers["host"] = "evil.example:8766";
    auto unknownSettingsPath = request("POST", "/api/settings/other");
    // A megabyte (1 << 20 = 1,048,576 bytes) of brackets on a path the owner does not know.
    unknownSettingsPath.body = std::string(1 << 20, '[');  // never parsed into anything

    // A missing status means handle() returns nothing and the request falls through to other
    // routes. Any 404 must also carry the not-found envelope.
    const struct {
        const char* name;
        Request request;
        std::optional<int> status;  // nothing: not the owner's
    } cases[] = {
        {"LAN adapter request", lan, std::nullopt},
        {"GET of the report path", request("GET", "/api/local-state"), std::nullopt},
        {"POST of the poll path", request("POST", "/api/local-reset"), std::nullopt},
        {"GET of the ack path", request("GET", "/api/local-reset/ack"), std::nullopt},
        {"HEAD of the poll path", request("HEAD", "/api/local-reset"), std::nullopt},
        {"another API path", request("POST", "/api/appearance"), std::nullopt},
        {"the settings root without its slash", request("POST", "/api/settings"), std::nullopt},
        {"a foreign host", foreignHost, 404},
        {"GET of an adapter path", request("GET", "/api/settings/adapter/status", grantBody), 404},
        {"GET of a pairing path", request("GET", "/api/settings/pairing/automatic"), 404},
        {"adapter without its slash", request("POST", "/api/settings/adapter"), 404},
        {"an unknown settings path", unknownSettingsPath, 404},
        {"the poll", request("GET", "/api/local-reset"), 200},
    };
    // No dispatch case may call the completion.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Later later;
        auto answer = owner->handle(c.request, later.completion());
        // Presence is compared first, so a wrongly claimed or unclaimed route stops the case
        // before its status is read.
        ASSERT_EQ(answer.has_value(), c.status.has_value());
        if (answer) {
            EXPECT_EQ(answer->status, *c.status);
        }
        if (answer && answer->status == 404) {
            expectEnvelope(*answer, 404, "not-found", "Not found.", false);
        }
        EXPECT_EQ(later.count(), 0u);
    }
}

// For report and ack, origin is compared without regard to case but must match the port and have
// no trailing slash. sec-fetch-site accepts only "same-origin" or "none", exactly. When both
// headers are present, both must pass.
TEST_F(OwnerTest, ReportAndAckRefuseOtherPagesInTheBrowser) {
    const Json body = {{"fingerprint", fingerprint}, {"roster", 1}, {"order", 1}};
    const struct {
        Headers headers;
        int status;
    } cases[] = {
        {{}, 200},
        {{{"origin", "http://127.0.0.1:8766"}}, 200},
        {{{"origin", "HTTP://LOCALHOST:8766"}}, 200},
        {{{"sec-fetch-site", "same-origin"}}, 200},
        {{{"sec-fetch-site", "none"}}, 200},
        {{{"origin", "http://127.0.0.1:3000"}}, 404},
        {{{"origin", "http://127.0.0.1:8766/"}}, 404},
        {{{"origin", "null"}}, 404},
        {{{"sec-fetch-site", "cross-site"}}, 404},
        {{{"sec-fetch-site", "Same-Site"}}, 404},
        {{{"origin", "http://127.0.0.1:8766"}, {"sec-fetch-site", "same-site"}}, 404},
    };
    // Each header set is tried on both routes. An ack of an unknown id is still accepted as a
    // request and answered 200.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.headers));
        auto reported = call(request("POST", "/api/local-state", body, c.headers));
        EXPECT_EQ(reported.status, c.status);
        auto acked = call(request("POST", "/api/local-reset/ack", {{"id", "x"}}, c.headers));
        EXPECT_EQ(acked.status, c.status);
        if (c.status == 404) {
            expectEnvelope(reported, 404, "not-found", "Not found.", false);
            expectEnvelope(acked, 404, "not-found", "Not found.", false);
        }
    }
}

// --- local-state report, status and inspect ---

TEST_F(OwnerTest, ReportIsValidatedStrictly) {
    // Starts from a valid body and replaces or adds one key.
    auto with = [](const char* key, Json value) {
        Json body = {{"fingerprint", fingerprint}, {"roster", 5}, {"order", 3}};
        body[key] = std::move(value);
        return json::write(body);
    };
    // Counts must be JSON numbers with integral values, so 5.0 passes while 3.5, 1e300, text, true
    // and null fail. Escaped keys are decoded. For a repeated key the last value counts. Members
    // nested in an inner object do not count.
    const struct {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"valid", with("extra", 1), 200},
        {"integral float", with("roster", 5.0), 200},
        {"upper-case fingerprint", with("fingerprint", std::string(64, 'A')), 400},
        {"63 digits", with("fingerprint", std::string(63, 'a')), 400},
        {"digits and a line break", with("fingerprint", fingerprint + "\n"), 400},
        {"fingerprint a number", with("fingerprint", 5), 400},
        {"roster text", with("roster", "3"), 400},
        {"roster true", with("roster", true), 400},
        {"roster fraction", with("roster", 3.5), 400},
        {"roster huge", with("roster", 1e300), 400},
        {"order null", with("order", nullptr), 400},
        {"escaped key", R"({"finger\u0070rint":")" + fingerprint + R"(","roster":5,"order":3})",
         200},
        {"repeated roster, the last a count",
         R"({"fingerprint":")" + fingerprint + R"(","roster":"x","order":3,"roster":5})", 200},
        {"repeated roster, the last a text",
         R"({"fingerprint":")" + fingerprint + R"(","roster":5,"order":3,"roster":"x"})", 400},
        {"cut short after its members",
         R"({"fingerprint":")" + fingerprint + R"(","roster":5,"order":3,)", 400},
        {"members only in a nested object",
         R"({"x":{"fingerprint":")" + fingerprint + R"(","roster":5,"order":3}})", 400},
        {"empty object", "{}", 400},
        {"array", "[1]", 400},
        {"not JSON", "fingerprint", 400},
        {"no body", "", 400},
    };
    // Every refusal uses the same envelope, and an accepted report answers only {"accepted":
    // true}.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request("POST", "/api/local-state");
        r.body = c.body;
        auto answer = call(r);
        if (c.status == 200) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, Json({{"accepted", true}}));
        } else {
            expectEnvelope(answer, 400, "invalid-input", "Fraymark local state is invalid.", false);
        }
    }
}

// Before any report, status is unavailable. The revision is that of an empty object, 32 characters
// long, and inspect shows no counts.
TEST_F(OwnerTest, StatusFollowsTheReportsFreshness) {
    pair();
    auto before = adapter("status");
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.body["busyState"], "unavailable");
    EXPECT_EQ(before.body["revision"], FraymarkSettingsOwner::revision(Json::object()));
    EXPECT_EQ(before.body["revision"].get<std::string>().size(), 32u);
    EXPECT_EQ(adapter("inspect").body["counts"], Json::object());

    ASSERT_EQ(report().status, 200);
    // A report is fresh for less than 5000 ms. At 4999 ms status is ready; at exactly 5000 ms it
    // is unavailable.
    const struct {
        std::int64_t afterMs;
        const char* busy;
    } cases[] = {{0, "ready"},
                 {4900, "ready"},
                 {4999, "ready"},
                 {5000, "unavailable"},
                 {60000, "unavailable"}};
    const std::int64_t reportedAt = now;
    for (const auto& c : cases) {
        // Moving the clock alone changes readiness; the report itself stays the same.
        now = reportedAt + c.afterMs;
        EXPECT_EQ(adapter("status").body["busyState"], c.busy) << c.afterMs;
    }
}

// The hook counts override report keys of the same name, so pairedPhones 999 shows as 2. Other
// extra keys, nested ones included, are kept. The revision is computed over the whole counts
// object.
TEST_F(OwnerTest, StatusAndInspectBodies) {
    pair();
    ASSERT_EQ(report({{"pairedPhones", 999}, {"x", {{"y", 1}}}}).status, 200);
    auto inspected = adapter("inspect");
    // sharedCharacters from the phone hook appears as phoneCharacters, and the encounter count as
    // encounterReceipts.
    const Json counts = {{"fingerprint", fingerprint},
                         {"roster", 5},
                         {"order", 3},
                         {"x", {{"y", 1}}},
                         {"pairedPhones", 2},
                         {"phoneCharacters", 3},
                         {"displayDevices", 1},
                         {"encounterReceipts", 4}};
    EXPECT_EQ(inspected.body, Json({{"protocolVersion", 1},
                                    {"outcome", "ok"},
                                    {"datasetId", owner->datasetId()},
                                    {"revision", FraymarkSettingsOwner::revision(counts)},
                                    {"counts", counts},
                                    {"capabilities", FraymarkSettingsGrants::operations()}}));
    EXPECT_EQ(
        adapter("status").body,
        Json({{"protocolVersion", 1},
              {"outcome", "ok"},
              {"appId", "fraymark"},
              {"datasetId", owner->datasetId()},
              {"revision", FraymarkSettingsOwner::revision(counts)},
              {"profileKind", "native"},
              {"capabilities",
               {{"operations", FraymarkSettingsGrants::operations()},
                {"unsupportedOperations", {"preview", "stage", "commit", "export", "recover"}}}},
              {"busyState", "ready"},
              {"appVersion", "1.2.3"}}));
    // Another extra key is another revision.
    ASSERT_EQ(report({{"x", {{"y", 2}}}}).status, 200);
    // Changing only a nested extra value changes the revision.
    EXPECT_NE(adapter("status").body["revision"], FraymarkSettingsOwner::revision(counts));
}

// Only three dot-separated groups of ASCII digits count as a release version. Suffixes, a fourth
// group, empty groups, a leading v, a line break and non-ASCII bytes are refused.
TEST_F(OwnerTest, AppVersionOnlyInReleaseForm) {
    const struct {
        const char* version;
        bool shown;
    } cases[] = {{"1.2.3", true},        {"10.20.30", true}, {"0.1.0", true},   {"1.2", false},
                 {"1.2.3-beta", false},  {"1.2.3.4", false}, {"", false},       {"1..3", false},
                 {".1.2", false},        {"1.2.", false},    {"v1.2.3", false}, {"1.2.3\n", false},
                 {"\xd9\xa1.2.3", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(FraymarkSettingsOwner::releaseVersion(c.version), c.shown) << c.version;
    }
    // The built-in version must itself pass, or status would never show it.
    EXPECT_TRUE(FraymarkSettingsOwner::releaseVersion(FraymarkSettingsOwner::buildVersion));
    // A new owner picks up the changed version. Status then omits appVersion instead of showing
    // it.
    appVersion = "1.2";
    owner = make();
    pair();
    EXPECT_FALSE(adapter("status").body.contains("appVersion"));
}

// --- pairing ---

TEST_F(OwnerTest, AutomaticPairingPermitsExactlyTheOwnersOperations) {
    // Wraps a list of operation names as a JSON array.
    auto ops = [](std::vector<std::string> list) { return Json(list); };
    const std::string upper = "6F1C2B9E-3A4D-4E5F-8A7B-1C2D3E4F5A6B";
    // The operations must be exactly the four permitted ones, in any order, with no repeats, none
    // missing and none extra. The installation id must be a lower-case UUID, and the header must
    // match it exactly.
    const struct {
        const char* name;
        Json operations;
        std::string id;
        Headers headers;
        int status;
    } cases[] = {
        {"in order", ops({"inspect", "reset-commit", "reset-preview", "status"}), installation,
         settingsHeaders(), 200},
        {"reordered", ops({"status", "reset-preview", "inspect", "reset-commit"}), installation,
         settingsHeaders(), 200},
        {"one repeated", ops({"status", "status", "inspect", "reset-commit"}), installation,
         settingsHeaders(), 400},
        {"three", ops({"status", "inspect", "reset-commit"}), installation, settingsHeaders(), 400},
        {"five", ops({"inspect", "reset-commit", "reset-preview", "status", "export"}),
         installation, settingsHeaders(), 400},
        {"not texts", Json::array({1, 2, 3, 4}), installation, settingsHeaders(), 400},
        {"not a list", "status", installation, settingsHeaders(), 400},
        {"not a UUID", FraymarkSettingsGrants::operations(), "not-a-uuid",
         settingsHeaders("not-a-uuid"), 400},
        {"UUID in braces", FraymarkSettingsGrants::operations(), "{" + installation + "}",
         settingsHeaders("{" + installation + "}"), 400},
        // The grant file keeps only the lower-case form: refuse another case at once.
        {"upper-case UUID", FraymarkSettingsGrants::operations(), upper, settingsHeaders(upper),
         400},
        {"header differs in case", FraymarkSettingsGrants::operations(), installation,
         settingsHeaders(upper), 400},
        {"no installation header",
         FraymarkSettingsGrants::operations(),
         installation,
         {{"x-tolvane-settings-protocol", "1"}},
         400},
        {"protocol 01",
         FraymarkSettingsGrants::operations(),
         installation,
         {{"x-tolvane-settings-protocol", "01"}, {"x-tolvane-settings-installation", installation}},
         400},
    };
    // Every refusal shares one envelope, so a caller cannot tell which part was wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer =
            automatic({{"operations", c.operations}, {"settingsInstallationId", c.id}}, c.headers);
        if (c.status == 400) {
            expectEnvelope(answer, 400, "invalid-input",
                           "Fraymark only permits its reviewed local reset operations.", false);
            continue;
        }
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["protocolVersion"], 1);
        EXPECT_EQ(answer.body["appId"], "fraymark");
        EXPECT_EQ(answer.body["datasetId"], owner->datasetId());
        EXPECT_EQ(answer.body["operations"], Json(FraymarkSettingsGrants::operations()));
        // Five minutes (300000 ms) after the fixture clock start.
        EXPECT_EQ(answer.body["expiresAt"], "2026-01-31T12:05:00Z");
        // Only the code's prefix is fixed; the rest varies from call to call.
        EXPECT_EQ(answer.body["code"].get<std::string>().substr(0, 5), "tsp1.");
    }
}

// The protocol version must be the number 1. Text, a boolean, 2 or null are 400, and so is a
// missing installation id. A mismatched or missing installation header answers 403 with the same
// message as a used code.
TEST_F(OwnerTest, ExchangeAnswers) {
    auto offer = automatic(automaticBody(), settingsHeaders());
    const std::string code = offer.body["code"];
    auto exchange = [&](Json body, const Headers& headers) {
        return call(request("POST", "/api/settings/pairing/exchange", body, headers));
    };
    auto body = [&](Json version) {
        return Json{
            {"protocolVersion", version}, {"settingsInstallationId", installation}, {"code", code}};
    };
    const std::string used = "The Fraymark pairing code expired or was already used.";
    for (Json version : {Json("1"), Json(true), Json(2), Json(nullptr)}) {
        expectEnvelope(exchange(body(version), settingsHeaders()), 400, "invalid-input",
                       "Settings pairing is invalid.", false);
    }
    expectEnvelope(exchange({{"protocolVersion", 1}, {"code", code}}, settingsHeaders()), 400,
                   "invalid-input", "Settings pairing is invalid.", false);
    expectEnvelope(exchange(body(1), settingsHeaders(otherInstallation)), 403, "unauthorized", used,
                   false);
    expectEnvelope(exchange(body(1), {}), 403, "unauthorized", used, false);

    // A grant that cannot be stored: retryable, and the code still works afterwards.
    fs::create_directories(folder / "settings-grant.json" / "inner");
    expectEnvelope(exchange(body(1), settingsHeaders()), 503, "storage-full",
                   "Fraymark could not save its Settings connection.", true);
    // With the path cleared, the same code exchanges successfully.
    fs::remove_all(folder / "settings-grant.json");

    auto granted = exchange(body(1.0), settingsHeaders());  // 1.0 is the integer 1
    ASSERT_EQ(granted.status, 200);
    const Json expected = {{"protocolVersion", 1},
                           {"appId", "fraymark"},
                           {"datasetId", owner->datasetId()},
                           {"grantType", "settings-admin"},
                           {"grantId", granted.body["grantId"]},
                           {"token", granted.body["token"]},
                           {"settingsInstallationId", installation},
                           {"operations", FraymarkSettingsGrants::operations()},
                           {"expiresAt", "2026-05-01T12:00:00Z"}};
    // The grant answer restates the installation and the permitted operations, alongside the new
    // grant id and token.
    EXPECT_EQ(granted.body, expected);
    // A code works once: a second exchange after success is 403.
    expectEnvelope(exchange(body(1), settingsHeaders()), 403, "unauthorized", used, false);
}

// Revoke needs the body id, the installation header and the protocol header all to name the paired
// installation. Anything else is 403 with the mismatch message.
TEST_F(OwnerTest, RevokeAnswers) {
    auto revoke = [&](const std::string& id, const Headers& headers) {
        return call(request("POST", "/api/settings/pairing/revoke-settings",
                            {{"settingsInstallationId", id}}, headers));
    };
    const std::string mismatch =
        "The Fraymark Settings connection does not match this installation.";
    // With no grant stored, revoking the own installation succeeds and reports a count of 0.
    EXPECT_EQ(revoke(installation, settingsHeaders()).body,
              Json({{"protocolVersion", 1},
                    {"revoked", true},
                    {"settingsInstallationId", installation},
                    {"count", 0}}));
    pair(otherInstallation);
    expectEnvelope(revoke(installation, settingsHeaders()), 403, "unauthorized", mismatch, false);
    expectEnvelope(revoke(otherInstallation, settingsHeaders()), 403, "unauthorized", mismatch,
                   false);
    // The protocol header is missing here, so even the paired installation is refused.
    expectEnvelope(
        revoke(otherInstallation, {{"x-tolvane-settings-installation", otherInstallation}}), 403,
        "unauthorized", mismatch, false);
    expectEnvelope(revoke("nope", settingsHeaders("nope")), 403, "unauthorized", mismatch, false);
    // The matching request removes the other installation's grant, so the count is 1.
    EXPECT_EQ(revoke(otherInstallation, settingsHeaders(otherInstallation)).body["count"], 1);

    // With the grant path blocked, revoke answers 503 and is marked retryable.
    fs::create_directories(folder / "settings-grant.json" / "inner");
    expectEnvelope(revoke(installation, settingsHeaders()), 503, "storage-full",
                   "Fraymark could not remove its Settings connection.", true);
}

// Every deviation from the exact grant request gets the same 403 message. That covers the dataset
// id, the body version, the headers in exact case, and the operation name.
TEST_F(OwnerTest, AdapterGateRefusesAnythingShortOfTheGrant) {
    pair();
    const struct {
        const char* name;
        std::function<void(Request&)> change;
    } cases[] = {
        {"dataset id in another case",
         [&](Request& r) {
             Json body = *json::parseObject(r.body);
             body["datasetId"] = "X" + owner->datasetId().substr(1);
             r.body = json::write(body);
         }},
        {"another dataset",
         [&](Request& r) {
             Json body = *json::parseObject(r.body);
             body["datasetId"] = uuid::randomLower();
             r.body = json::write(body);
         }},
        {"protocol version text",
         [](Request& r) {
             Json body = *json::parseObject(r.body);
             body["protocolVersion"] = "1";
             r.body = json::write(body);
         }},
        {"no body", [](Request& r) { r.body.clear(); }},
        {"protocol header 01", [](Request& r) { r.headers["x-tolvane-settings-protocol"] = "01"; }},
        {"no grant type", [](Request& r) { r.headers.erase("x-tolvane-settings-grant-type"); }},
        {"grant type in capitals",
         [](Request& r) { r.headers["x-tolvane-settings-grant-type"] = "Settings-Admin"; }},
        {"lower-case bearer", [&](Request& r) { r.headers["authorization"] = "bearer " + token; }},
        {"no authorization", [](Request& r) { r.headers.erase("authorization"); }},
        {"another installation",
         [](Request& r) { r.headers["x-tolvane-settings-installation"] = otherInstallation; }},
        {"no installation", [](Request& r) { r.headers.erase("x-tolvane-settings-installation"); }},
        {"operation with a slash", [](Request& r) { r.path += "/"; }},
        {"operation in capitals", [](Request& r) { r.path = "/api/settings/adapter/STATUS"; }},
        {"unknown operation", [](Request& r) { r.path = "/api/settings/adapter/export"; }},
    };
    // Each case starts from a valid status request and changes one thing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = adapterRequest("status");
        c.change(r);
        expectEnvelope(call(r), 403, "unauthorized",
                       "Pair Fraymark with this Settings installation first.", false);
    }
    // Refused requests leave the stored grant in place.
    EXPECT_EQ(adapter("status").status, 200);  // the grant itself is untouched

    // Another installation's grant replaces ours: our token is refused from then on.
    auto ourToken = token;
    pair(otherInstallation);
    token = ourToken;
    EXPECT_EQ(adapter("status").status, 403);
}

// --- reviewed reset ---

struct ResetTest : OwnerTest {
    // Every reset test starts paired, with a fresh report at the fixture clock start.
    void SetUp() override {
        pair();
        ASSERT_EQ(report().status, 200);
    }
    // Commits a fresh preview; the deferred answer lands in `later`.
    std::string commitNow(Later& later, const std::string& operationId = uuid::randomLower()) {
        auto answer = adapter("reset-commit", commitBody(operationId, previewNow()), &later);
        EXPECT_EQ(answer.status, 0) << answer.body.dump();
        EXPECT_EQ(answer.body, Json::object());
        return operationId;
    }
};

// The preview id is a UUID, and the preview carries the same revision as status.
TEST_F(ResetTest, PreviewShowsTheReviewedSummary) {
    auto answer = adapter("reset-preview");
    ASSERT_EQ(answer.status, 200);
    const std::string id = answer.body["previewId"];
    EXPECT_TRUE(uuid::valid(id));
    EXPECT_EQ(answer.body["revision"], adapter("status").body["revision"]);
    answer.body.erase("previewId");
    answer.body.erase("revision");
    // The summary renames order to turnOrder, sharedCharacters to phoneCharacters and the
    // encounter count to encounterReceipts. The fingerprint and other extra keys are left out.
    EXPECT_EQ(answer.body,
              Json({{"protocolVersion", 1},
                    {"outcome", "ready"},
                    {"ready", true},
                    {"datasetId", owner->datasetId()},
                    {"summary",
                     {{"roster", 5},
                      {"turnOrder", 3},
                      {"pairedPhones", 2},
                      {"phoneCharacters", 3},
                      {"encounterReceipts", 4},
                      {"displayDevices", 1}}},
                    {"description",
                     "This deletes everything you added to Fraymark: the roster and turn order, "
                     "the combat log, quick actions, saved statistics, AI preferences and the "
                     "other window preferences, paired phones and display devices, the character "
                     "cache and encounter handoffs from Ostrel. Afterwards Fraymark is as it was "
                     "when installed. Fraymark has no backups in Settings. The connection to "
                     "Settings is kept."}}));
}

// A preview needs a report less than 5000 ms old, as in the status freshness test.
TEST_F(ResetTest, PreviewNeedsAFreshReport) {
    const std::string message =
        "Open the Fraymark main window and wait for its local data review to connect.";
    // 4900 ms after the report the preview is served; 100 ms later, at 5000 ms, it is refused as
    // retryable.
    now += 4900;
    EXPECT_EQ(adapter("reset-preview").status, 200);
    now += 100;
    expectEnvelope(adapter("reset-preview"), 503, "unavailable", message, true);
    EXPECT_EQ(adapter("status").body["busyState"], "unavailable");
    // A restart loses the in-memory report, so the preview is refused until the page reports
    // again.
    owner = make();  // a restart forgets the report
    expectEnvelope(adapter("reset-preview"), 503, "unavailable", message, true);
}

// A commit needs a UUID operation id, a preview id given as text and an expected revision, or it
// is 400. An unknown preview, a wrong revision, changed data or a preview older than 300000 ms is
// 409.
TEST_F(ResetTest, CommitRefusesIncompleteAndStaleRequests) {
    const auto p = previewNow();
    const std::string invalid = "A reviewed Fraymark reset is required.";
    const std::string stale = "Fraymark changed after the reset review. Prepare a fresh review.";
    // Cases in order: an operation id that is not a UUID, a missing operation id, a missing
    // revision, and a numeric preview id.
    for (const Json& body :
         {Json{{"operationId", "x"}, {"previewId", p.first}, {"expectedRevision", p.second}},
          Json{{"previewId", p.first}, {"expectedRevision", p.second}},
          Json{{"operationId", uuid::randomLower()}, {"previewId", p.first}},
          Json{{"operationId", uuid::randomLower()},
               {"previewId", 1},
               {"expectedRevision", p.second}}}) {
        expectEnvelope(adapter("reset-commit", body), 400, "invalid-input", invalid, false);
    }
    expectEnvelope(
        adapter("reset-commit", commitBody(uuid::randomLower(), {uuid::randomLower(), p.second})),
        409, "stale-preview", stale, false);
    expectEnvelope(
        adapter("reset-commit", commitBody(uuid::randomLower(), {p.first, std::string(32, '0')})),
        409, "stale-preview", stale, false);

    // The data changed after the review.
    ASSERT_EQ(report({{"more", 1}}).status, 200);
    expectEnvelope(adapter("reset-commit", commitBody(uuid::randomLower(), p)), 409,
                   "stale-preview", stale, false);

    // The review is older than 300 seconds (a fresh report of the same data keeps the revision).
    ASSERT_EQ(report().status, 200);
    // Reports are refreshed at each step, so only the preview's age separates these two commits.
    const auto q = previewNow();
    // At 299999 ms the preview is still valid and a same-data report keeps its revision. One
    // millisecond later it is refused.
    now += 299999;
    ASSERT_EQ(report().status, 200);
    EXPECT_EQ(previewNow().second, q.second);
    now += 1;
    ASSERT_EQ(report().status, 200);
    expectEnvelope(adapter("reset-commit", commitBody(uuid::randomLower(), q)), 409,
                   "stale-preview", stale, false);
    // None of the refused commits armed a timer.
    EXPECT_EQ(timers.pending(), 0u);
}

// The operation id is accepted in upper case and echoed back exactly as given.
TEST_F(ResetTest, CommitAckAndReceipt) {
    Later later;
    const std::string operationId = "0F8FAD5B-D9CB-469F-A165-70867728950E";  // any case
    commitNow(later, operationId);
    // A parked commit arms one timer of 10000 ms and waits for the acknowledgement.
    ASSERT_EQ(timers.pending(), 1u);
    EXPECT_EQ(timers.delayOf(0), 10000);
    EXPECT_EQ(later.count(), 0u);

    auto polled = call(request("GET", "/api/local-reset"));
    const Json command = polled.body["command"];
    ASSERT_TRUE(command.is_object());
    EXPECT_EQ(command.size(), 2u);
    EXPECT_TRUE(uuid::valid(command["id"].get<std::string>()));
    // The command has only an id and an expiry. The expiry is given in seconds: (start + 10000) /
    // 1000.
    EXPECT_DOUBLE_EQ(command["expiresAt"].get<double>(), (noon + 10000) / 1000.0);

    // The ack 1234 ms later runs each reset hook once and delivers the 200 receipt to the parked
    // commit.
    now += 1234;
    EXPECT_EQ(ack({{"id", command["id"]}}).body, Json({{"acknowledged", true}}));
    EXPECT_EQ(phoneResets, 1);
    EXPECT_EQ(encounterResets, 1);
    auto [status, receipt] = later.only();
    ASSERT_EQ(status, 200);
    // After the reset every count is zero and the fingerprint is all zeros, including keys the
    // report never sent.
    const Json zero = {{"displayDevices", 0},
                       {"roster", 0},
                       {"order", 0},
                       {"localStorageKeys", 0},
                       {"localStorageCharacters", 0},
                       {"generatedAudio", 0},
                       {"fingerprint", std::string(64, '0')},
                       {"pairedPhones", 0},
                       {"phoneCharacters", 0},
                       {"encounterReceipts", 0}};
    // The receipt's summary holds the counts from before the reset, and its revision is that of
    // the zeroed counts.
    EXPECT_EQ(receipt,
              Json({{"protocolVersion", 1},
                    {"outcome", "committed"},
                    {"datasetId", owner->datasetId()},
                    {"operationId", operationId},
                    {"revision", FraymarkSettingsOwner::revision(zero)},
                    {"summary",
                     {{"roster", 5},
                      {"turnOrder", 3},
                      {"pairedPhones", 2},
                      {"phoneCharacters", 3},
                      {"encounterReceipts", 4},
                      {"displayDevices", 1}}},
                    {"message", "Fraymark local data was deleted. App files remain installed."}}));
    EXPECT_EQ(call(request("GET", "/api/local-reset")).body, Json({{"command", nullptr}}));
    EXPECT_EQ(adapter("inspect").body["counts"], zero);
    // The reset counts as a fresh report taken at the time of the ack: ready through 4999 ms,
    // unavailable at 5000 ms.
    auto status2 = adapter("status");
    EXPECT_EQ(status2.body["revision"], receipt["revision"]);
    EXPECT_EQ(status2.body["busyState"], "ready");
    now += 4999;
    EXPECT_EQ(adapter("status").body["busyState"], "ready");
    now += 1;
    EXPECT_EQ(adapter("status").body["busyState"], "unavailable");

    // The armed timer finds its commit answered and answers nobody.
    timers.runAll();
    EXPECT_EQ(later.count(), 1u);

    // A repeat of the commit is answered from the receipt, whatever else holds now.
    Later parked;
    ASSERT_EQ(report().status, 200);
    commitNow(parked);
    now += 600000;
    auto replay = adapter("reset-commit",
                          commitBody(operationId, {uuid::randomLower(), std::string(32, 'f')}));
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(replay.body, receipt);
    // Only the exact identifier replays.
    EXPECT_EQ(adapter("reset-commit",
                      commitBody(text::asciiLower(operationId), {uuid::randomLower(), "r"}))
                  .status,
              409);
}

// While a commit is parked, a second commit with a fresh preview is refused as stale. The first
// keeps its command and its one timer, and neither gets a deferred answer.
TEST_F(ResetTest, SecondCommitWhileParkedIsStaleAndTheFirstStays) {
    Later first, second;
    commitNow(first);
    const auto id = commandId();
    auto p = previewNow();
    expectEnvelope(adapter("reset-commit", commitBody(uuid::randomLower(), p), &second), 409,
                   "stale-preview",
                   "Fraymark changed after the reset review. Prepare a fresh review.", false);
    EXPECT_EQ(commandId(), id);
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(timers.pending(), 1u);
}

// An ack for an unknown id answers false, runs no reset and leaves the command parked.
TEST_F(ResetTest, TimerEndsAnUnconfirmedCommit) {
    Later later;
    commitNow(later);
    const auto id = commandId();
    ASSERT_TRUE(id);
    EXPECT_EQ(ack({{"id", uuid::randomLower()}}).body, Json({{"acknowledged", false}}));
    EXPECT_EQ(phoneResets, 0);
    EXPECT_EQ(commandId(), id);
    EXPECT_EQ(later.count(), 0u);

    // The timer answers the commit 503 and marks it retryable. It also clears the command, so a
    // late ack of the real id answers false and resets nothing.
    timers.run();
    auto [status, body] = later.only();
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, FraymarkSettingsOwner::envelope(
                        "unavailable",
                        "Fraymark did not confirm clearing its local profile. Keep the main "
                        "window open and try again.",
                        true));
    EXPECT_FALSE(commandId());
    EXPECT_EQ(ack({{"id", *id}}).body, Json({{"acknowledged", false}}));
    EXPECT_EQ(phoneResets, 0);
    EXPECT_EQ(later.count(), 1u);
}

// The ack body must be an object whose lower-case "id" key holds text.
TEST_F(ResetTest, AckBodyMustNameTheCommand) {
    for (const char* body : {R"({"id":5})", "[]", "", R"({"ID":"x"})", R"({"id":null})"}) {
        auto r = request("POST", "/api/local-reset/ack");
        r.body = body;
        expectEnvelope(call(r), 400, "invalid-input", "Reset receipt is invalid.", false);
    }
}

// A reset step that fails, or throws after the acknowledgement claimed the commit: the commit
// is answered as a reset that failed, and its place is free for the next one.
TEST_F(ResetTest, FailedResetAnswersStorageFullAndKeepsSummaryAndReceipt) {
    // A first reset gives a receipt to keep.
    Later done;
    // The first reset is acknowledged so that a receipt exists for the later replay checks.
    const auto firstOperation = commitNow(done);
    ASSERT_TRUE(ack({{"id", *commandId()}}).body["acknowledged"]);
    const Json receipt = done.only().second;
    // New hook counts after the first reset, so each failing case has data to clear.
    phoneCounts = {{"pairedPhones", 1}};
    encounterCommands = 2;

    // When the phone step fails or throws, the encounter step does not run, so encounterResets
    // stays put. When the phone step succeeds, the encounter step runs, as the expected counts 1,
    // 2, 2, 3 show.
    const struct {
        const char* name;
        bool phoneFails, encounterFails;
        std::function<void()>* throwing;  // a step that throws instead
        int encounterResetsAfter;
    } cases[] = {{"phone or display reset", true, false, nullptr, 1},
                 {"encounter save", false, true, nullptr, 2},
                 {"phone or display reset throws", false, false, &duringPhoneReset, 2},
                 {"encounter reset throws", false, false, &duringEncounterReset, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phoneResetFails = c.phoneFails;
        encounterResetFails = c.encounterFails;
        // The throwing hook is set for this case only and cleared after the ack.
        if (c.throwing) *c.throwing = [] { throw std::runtime_error("reset"); };
        // Each report differs by the case name, so every case previews and commits its own
        // revision.
        ASSERT_EQ(report({{"case", c.name}}).status, 200);
        const Json summaryBefore = adapter("inspect").body["counts"];
        Later later;
        commitNow(later);
        const auto acknowledgement =
            request("POST", "/api/local-reset/ack", {{"id", *commandId()}});
        // The throw escapes handle(), yet the parked commit has already been answered 503 through
        // its completion.
        if (c.throwing) {
            // The acknowledgement fails as a request (the server answers it 500).
            Later ignored;
            EXPECT_THROW(owner->handle(acknowledgement, ignored.completion()), std::runtime_error);
            *c.throwing = nullptr;
        } else {
            EXPECT_EQ(call(acknowledgement).body, Json({{"acknowledged", false}}));
        }
        auto [status, body] = later.only();
        EXPECT_EQ(status, 503);
        EXPECT_EQ(body, FraymarkSettingsOwner::envelope(
                            "storage-full",
                            "Fraymark could not clear its local player or encounter data.", true));
        // The failed commit gives its place back: no command stays parked.
        EXPECT_FALSE(commandId());
        // Inspect still shows the counts taken before this commit.
        EXPECT_EQ(adapter("inspect").body["counts"], summaryBefore);
        EXPECT_EQ(encounterResets, c.encounterResetsAfter);
        // The last receipt still answers its repeat.
        EXPECT_EQ(adapter("reset-commit", commitBody(firstOperation, {"p", "r"})).body, receipt);
    }
}

// A commit whose timer cannot be armed fails as a request and leaves no parked commit behind
// to refuse the next one as stale.
TEST_F(ResetTest, ACommitWhoseTimerCannotBeArmedGivesItsPlaceBack) {
    // Arming the timer throws, so the commit request fails through handle().
    scheduleFails = true;
    Later first;
    EXPECT_THROW(
        owner->handle(adapterRequest("reset-commit", commitBody(uuid::randomLower(), previewNow())),
                      first.completion()),
        std::runtime_error);
    scheduleFails = false;
    // No command is left parked, so the next commit is not refused as stale.
    EXPECT_FALSE(commandId());
    Later second;
    commitNow(second);
    ASSERT_TRUE(ack({{"id", *commandId()}}).body["acknowledged"]);
    // The first completion was never called; only the second commit's 200 arrives.
    EXPECT_EQ(second.only().first, 200);
    EXPECT_EQ(first.count(), 0u);
}

// The timer fires from inside the phone reset, after the ack has claimed the commit. The timer
// delivers nothing, and the ack's 200 receipt is the only answer.
TEST_F(ResetTest, TimerFiringInsideTheAckLeavesTheAnswerToTheAck) {
    Later later;
    const auto operationId = commitNow(later);
    duringPhoneReset = [&] { timers.runAll(); };
    EXPECT_EQ(ack({{"id", *commandId()}}).body, Json({{"acknowledged", true}}));
    auto [status, receipt] = later.only();
    ASSERT_EQ(status, 200);
    EXPECT_EQ(receipt["operationId"], operationId);
    EXPECT_EQ(adapter("reset-commit", commitBody(operationId, {"p", "r"})).body, receipt);
}

// Commit A parks at 0 ms with a timer due at 10000 ms and is acked at 2000 ms. B parks at 8000 ms
// with its timer due at 18000 ms.
TEST_F(ResetTest, EachTimerEndsOnlyTheCommitItArmed) {
    Later a, b;
    commitNow(a);
    now += 2000;
    ASSERT_TRUE(ack({{"id", *commandId()}}).body["acknowledged"]);
    now += 6000;
    ASSERT_EQ(report().status, 200);
    commitNow(b);  // parked at +8 s
    now += 2000;
    // A's stale timer at 10000 ms leaves B parked and unanswered.
    timers.run(0);  // A's timer at +10 s
    EXPECT_EQ(b.count(), 0u);
    EXPECT_TRUE(commandId());
    now += 8000;
    // After A's timer has run, index 0 is B's, and firing it ends B with 503. A keeps its single
    // answer.
    timers.run(0);  // B's own at +18 s
    EXPECT_EQ(b.only().first, 503);
    EXPECT_EQ(a.count(), 1u);
}

// Fifty previews are kept while valid. After 300000 ms they are expired, and storing one more
// prunes them, leaving only the new preview, which still commits.
TEST_F(ResetTest, ExpiredPreviewsArePrunedWhenOneIsStored) {
    for (int i = 0; i < 50; ++i) previewNow();
    EXPECT_EQ(owner->storedPreviews(), 50u);
    now += 300000;
    ASSERT_EQ(report().status, 200);
    const auto kept = previewNow();
    EXPECT_EQ(owner->storedPreviews(), 1u);
    Later later;
    EXPECT_EQ(adapter("reset-commit", commitBody(uuid::randomLower(), kept), &later).status, 0);
}

// After the owner is released, running its pending timer delivers no answer.
TEST_F(ResetTest, ReleasedOwnerDropsItsParkedCommit) {
    Later later;
    commitNow(later);
    owner.reset();
    timers.runAll();
    EXPECT_EQ(later.count(), 0u);
}

// The timer runs on its own thread while the server's queue acknowledges: whichever claims
// the parked commit first answers it, exactly once.
TEST_F(ResetTest, TimerAndAckRaceAnswerOnce) {
    // Repeats the race 200 times. Each round reports again, so the preview is fresh even after an
    // earlier reset.
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(report().status, 200);
        Later later;
        const auto operationId = commitNow(later);
        const auto id = commandId();
        ASSERT_TRUE(id);
        // The thread captures by reference and is joined before later leaves scope. runAll also
        // empties the scheduler for the next round.
        std::thread timer([&] { timers.runAll(); });
        const bool acked = ack({{"id", *id}}).body["acknowledged"];
        timer.join();
        auto [status, body] = later.only();
        // Whichever side claims the commit first decides the single answer: the ack gives the 200
        // receipt, the timer gives 503. Either way the command is cleared.
        if (acked) {
            ASSERT_EQ(status, 200);
            EXPECT_EQ(body["operationId"], operationId);
        } else {
            ASSERT_EQ(status, 503);
        }
        EXPECT_FALSE(commandId());
    }
}

}  // namespace
}  // namespace tolvane
