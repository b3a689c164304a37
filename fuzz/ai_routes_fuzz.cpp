// Arbitrary requests on the AI link's six routes, with Settings answering arbitrary statuses
// and bytes from the same input. Checks: every request is answered exactly once, with a
// status the routes can give, an object body, "error" of at most 400 characters and "code"
// of at most 60.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <set>

#include "core/text.hpp"
#include "settings_link/ai_link.hpp"

using namespace tolvane;

namespace {

// The six routes under test. Index 0 is the link route, which the optional setup below sends to;
// each later request picks any of the six by index 0 to 5.
const char* const kPaths[] = {"/api/settings/ai/link", "/api/settings/ai/unlink",
                              "/api/ai/access",        "/api/ai/tactics",
                              "/api/ai/narration",     "/api/ai/voice-entry"};
// Five known methods, picked by index 0 to 4; the other half of the requests carry a random method
// of up to 8 bytes instead.
const char* const kMethods[] = {"GET", "POST", "PUT", "HEAD", "OPTIONS"};
const char* const kHeaders[] = {"host",
                                "origin",
                                "sec-fetch-site",
                                "x-tolvane-fraymark",
                                "content-type",
                                "x-tolvane-settings-protocol",
                                "x-tolvane-settings-installation"};
// Values are not matched to header names, so any value can land under any of the seven names;
// "cross-site" and the empty string give the routes values to refuse.
const char* const kValues[] = {"127.0.0.1:8766",
                               "http://127.0.0.1:8766",
                               "same-origin",
                               "1",
                               "application/json",
                               "cross-site",
                               ""};

// Every answer the link gives must pass here. The set lists each status the six routes may answer
// with, and "error" and "code" are measured in graphemes, not bytes.
void check(const Answer& answer) {
    static const std::set<int> statuses{200, 400, 401, 403, 404, 413, 429, 502, 503};
    if (!statuses.count(answer.status) || !answer.body.is_object()) std::abort();
    if (auto error = json::string(answer.body, "error")) {
        if (text::graphemeCount(*error) > 400) std::abort();
    }
    if (auto code = json::string(answer.body, "code")) {
        if (text::graphemeCount(*code) > 60) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The link's clock starts here. Each reading adds 3000 and returns the new value, so time
    // moves only when the link reads it.
    std::int64_t now = 1'700'000'000'000;
    // Settings answers from the same input, at once, on the caller's thread.
    HttpTransport transport = [&in](HttpExchange exchange, HttpCompletion completion) {
        // Half of the calls fail as refused. Otherwise the reply has a status from 100 to 599, up
        // to 2048 random bytes cut to the cap the link asked for, and an oversized flag drawn
        // apart from the body's length.
        HttpReply reply;
        if (in.ConsumeBool()) {
            reply.failure = HttpReply::Failure::refused;
        } else {
            reply.status = in.ConsumeIntegralInRange(100, 599);
            reply.body = in.ConsumeRandomLengthString(2048);
            if (reply.body.size() > exchange.bodyCap) reply.body.resize(exchange.bodyCap);
            reply.oversized = in.ConsumeBool();
        }
        // The reply is delivered before the transport returns, so the link never has a reply
        // outstanding.
        completion(std::move(reply));
    };
    auto link =
        FraymarkAILink::create("http://127.0.0.1:3220", transport, [&now] { return now += 3000; });
    // 45 printable characters: "tsa1." and then 40 of 'T'.
    const std::string token = "tsa1." + std::string(40, 'T');
    // One bit decides whether linking is tried first, so inputs reach the AI routes both with and
    // without a link. Whether it succeeds rests on the random Settings reply, and its answer is
    // dropped.
    if (in.ConsumeBool()) {
        Request linkRequest{"POST",
                            kPaths[0],
                            {{"host", "127.0.0.1:8766"},
                             {"x-tolvane-settings-protocol", "1"},
                             {"x-tolvane-settings-installation", "f"}},
                            {},
                            R"({"appId":"fraymark","token":")" + token + "\"}",
                            true};
        link->handle(linkRequest, [](Answer) {});
    }
    // One request is built and sent on each pass. Once the input runs out, the provider's reads
    // give fixed defaults and the loop ends.
    while (in.remaining_bytes() > 0) {
        Request request;
        request.path = kPaths[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
        request.method = in.ConsumeBool() ? kMethods[in.ConsumeIntegralInRange<std::size_t>(0, 4)]
                                          : in.ConsumeRandomLengthString(8);
        // Local in seven of eight draws: only 0 out of 0 to 7 makes the request non-local.
        request.local = in.ConsumeIntegralInRange(0, 7) != 0;
        // Set before the random headers, since "host" is one of their names and may be replaced.
        request.headers["host"] = "127.0.0.1:8766";
        for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i) {
            std::string name = kHeaders[in.ConsumeIntegralInRange<std::size_t>(0, 6)];
            request.headers[name] = in.ConsumeBool()
                                        ? kValues[in.ConsumeIntegralInRange<std::size_t>(0, 6)]
                                        : in.ConsumeRandomLengthString(40);
        }
        request.body = in.ConsumeRandomLengthString(4096);
        // Counts the calls to the callback, so that a missing answer or a second answer for the
        // same request aborts.
        int answers = 0;
        link->handle(request, [&answers](Answer answer) {
            ++answers;
            check(answer);
        });
        // Settings answers at once here, so every answer has come by now.
        if (answers != 1) std::abort();
    }
    return 0;
}
