// The Settings owner's dispatch with arbitrary method, path, headers and body. The input is
// "method\npath\nname: value\n...\n\nbody"; "$GRANT", "$INSTALL", "$DATASET", "$PREVIEW",
// "$REVISION" and "$COMMAND" stand for a real grant token, installation, dataset id, the last
// preview and its revision and the reset command being polled, so that the fuzzer reaches past
// the gate and through the reset. Every answer must be one of
// the owner's statuses, every error the owner's envelope, and every deferred commit is
// answered exactly once once its timer has run.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "settings_link/settings_owner.hpp"

using namespace tolvane;

namespace {

Request local(std::string method, std::string path, Headers headers, const Json& body) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.headers["host"] = "127.0.0.1:8766";
    r.body = json::write(body);
    return r;
}

struct World {
    std::int64_t now = 1769860800000;
    std::vector<std::function<void()>> timers;
    // One answer count per deferred commit; each must reach exactly 1 once timers have run.
    std::vector<std::shared_ptr<int>> commits;
    std::shared_ptr<FraymarkSettingsOwner> owner;
    std::string token;
    std::string preview, revision;
    const std::string installation = "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";
    int inputs = 0;

    World() {
        char folder[] = "/tmp/fraymark-settings-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        static std::string made = folder;
        std::atexit([] { std::filesystem::remove_all(made); });
        FraymarkSettingsOwner::Options options;
        options.folder = folder;
        options.now = [this] { return now; };
        options.schedule = [this](std::int64_t, std::function<void()> work) {
            timers.push_back(std::move(work));
        };
        owner = FraymarkSettingsOwner::create(std::move(options));
        // Pairs as Settings does.
        const Headers settings{{"x-tolvane-settings-protocol", "1"},
                               {"x-tolvane-settings-installation", installation}};
        auto offer = owner->handle(
            local("POST", "/api/settings/pairing/automatic", settings,
                  {{"operations", {"inspect", "reset-commit", "reset-preview", "status"}},
                   {"settingsInstallationId", installation}}),
            {});
        auto grant = owner->handle(local("POST", "/api/settings/pairing/exchange", settings,
                                         {{"protocolVersion", 1},
                                          {"settingsInstallationId", installation},
                                          {"code", offer->body["code"]}}),
                                   {});
        if (!grant || grant->status != 200) std::abort();
        token = grant->body["token"];
    }

    std::string command() {
        auto polled = owner->handle(local("GET", "/api/local-reset", {}, nullptr), {});
        const Json& command = polled->body["command"];
        return command.is_object() ? command["id"].get<std::string>() : "";
    }
};

World& world() {
    static World w;
    return w;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string_view line(std::string_view& rest) {
    auto end = rest.find('\n');
    auto out = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return out;
}

void checkAnswer(int status, const Json& body) {
    switch (status) {
        case 200:
            return;
        case 400:
        case 403:
        case 404:
        case 409:
        case 503:
            break;
        default:
            std::abort();
    }
    const Json* error = json::member(body, "error");
    if (json::integer(body, "protocolVersion") != 1 || json::string(body, "outcome") != "error" ||
        !error || !error->is_object() || !json::string(*error, "code") ||
        !json::string(*error, "message") || !json::boolean(*error, "retryable")) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    std::string text(reinterpret_cast<const char*>(data), size);
    replaceAll(text, "$GRANT", w.token);
    replaceAll(text, "$INSTALL", w.installation);
    replaceAll(text, "$DATASET", w.owner->datasetId());
    replaceAll(text, "$COMMAND", w.command());
    replaceAll(text, "$PREVIEW", w.preview);
    replaceAll(text, "$REVISION", w.revision);
    std::string_view rest = text;

    Request request;
    request.method = std::string(line(rest));
    request.path = std::string(line(rest));
    request.headers["host"] = "127.0.0.1:8766";
    while (!rest.empty()) {
        auto header = line(rest);
        if (header.empty()) break;
        auto colon = header.find(": ");
        if (colon == std::string_view::npos) continue;
        request.headers[std::string(header.substr(0, colon))] =
            std::string(header.substr(colon + 2));
    }
    request.body = std::string(rest);

    auto answered = std::make_shared<int>(0);
    auto answer = w.owner->handle(request, [answered](std::map<int, Json> later) {
        if (later.size() != 1) std::abort();
        checkAnswer(later.begin()->first, later.begin()->second);
        ++*answered;
    });
    if (answer && answer->status != 0) checkAnswer(answer->status, answer->body);
    if (answer && answer->status == 200 && answer->body.contains("previewId")) {
        w.preview = answer->body["previewId"];
        w.revision = answer->body["revision"];
    }
    if (answer && answer->status == 0) {
        if (answer->body != Json::object()) std::abort();
        w.commits.push_back(answered);
    } else if (*answered != 0) {
        std::abort();
    }

    // Time moves on; every few inputs the timers run, which ends whatever is still parked.
    w.now += 1000;
    if (++w.inputs % 8 == 0) {
        auto timers = std::move(w.timers);
        w.timers.clear();
        for (auto& timer : timers) timer();
        for (const auto& count : w.commits) {
            if (*count != 1) std::abort();
        }
        w.commits.clear();
    }
    return 0;
}
