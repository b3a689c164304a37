// The request side of the portrait relay with a transport of our own. The first byte picks the
// method, the path and whether the paired phone's token is presented; the rest is the body.
// Every request is answered exactly once; a refusal sends nothing; what is sent names the
// phone by the token it presented and no one else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "phone_fuzz_host.hpp"

using namespace tolvane;

namespace {

struct Relaying : fuzzing::PhoneFuzzHost {
    std::deque<std::pair<HttpExchange, HttpCompletion>> waiting;

    static HttpTransport transportOf(Relaying* self) {
        return [self](HttpExchange exchange, HttpCompletion done) {
            self->waiting.emplace_back(std::move(exchange), std::move(done));
        };
    }
    Relaying() : fuzzing::PhoneFuzzHost(transportOf(this)) {
        call("POST", "/mobile/sync",
             R"({"characters":[{"id":"3f2a9c1e-0000-4000-8000-00000000000a","name":"A",)"
             R"("hp":{"current":1,"max":2},"revision":1}]})",
             false, {{"authorization", std::string("Bearer ") + token}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Relaying fixture;
    if (size < 1) return 0;
    static const char* const methods[] = {"POST", "GET", "HEAD", "PUT"};
    static const char* const paths[] = {"/mobile/generation/status", "/mobile/generation/start",
                                        "/mobile/generation/job", "/mobile/generation/cancel"};
    const std::string token = fuzzing::PhoneFuzzHost::token;
    Headers headers;
    if (data[0] & 0x10) headers["authorization"] = "Bearer " + token;
    int calls = 0;
    fixture.host->handleGeneration(
        methods[data[0] & 3], paths[(data[0] >> 2) & 3], headers,
        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
        [&calls](int, Json) { ++calls; });
    const bool sent = !fixture.waiting.empty();
    if (sent == (calls == 1)) std::abort();  // refused at once, or sent and not yet answered
    while (!fixture.waiting.empty()) {
        auto [exchange, done] = std::move(fixture.waiting.front());
        fixture.waiting.pop_front();
        HttpReply reply;
        reply.status = 200;
        if (exchange.method == "GET") {
            reply.body =
                R"({"service":"dunmarrow-dravell-v1","token":")" + std::string(40, 't') + "\"}";
        } else {
            auto input = json::parse(exchange.body);
            if (!input || (*input)["ownerId"] != token) std::abort();
            reply.body = R"({"jobId":"J"})";
        }
        done(std::move(reply));
    }
    if (calls != 1) std::abort();
    auto jobs = fixture.host->state().generationJobs;
    if (jobs && jobs->size() > 250) std::abort();
    fixture.checkState();
    return 0;
}
