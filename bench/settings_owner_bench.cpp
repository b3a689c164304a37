// The Settings owner's share of a request, without any socket: a path that is not the owner's
// (which must pass in the same time whatever its body), the granted status read (the grant
// file is read on every call) and a 2 KB local-state report, of many small members or of a
// few larger ones, beside the parse of the same report alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "data_folder.hpp"
#include "settings_link/settings_owner.hpp"

using namespace tolvane;

namespace {

Request local(std::string method, std::string path, Headers headers, std::string body) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.headers["host"] = "127.0.0.1:8766";
    r.body = std::move(body);
    return r;
}

struct Paired {
    std::shared_ptr<FraymarkSettingsOwner> owner;
    Headers granted;

    Paired() {
        FraymarkSettingsOwner::Options options;
        options.folder = bench::freshDataFolder("bench-settings");
        owner = FraymarkSettingsOwner::create(std::move(options));
        const std::string installation = "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";
        const Headers settings{{"x-tolvane-settings-protocol", "1"},
                               {"x-tolvane-settings-installation", installation}};
        auto offer = owner->handle(
            local("POST", "/api/settings/pairing/automatic", settings,
                  R"({"operations":["inspect","reset-commit","reset-preview","status"],)"
                  R"("settingsInstallationId":")" +
                      installation + R"("})"),
            {});
        auto grant = owner->handle(local("POST", "/api/settings/pairing/exchange", settings,
                                         json::write({{"protocolVersion", 1},
                                                      {"settingsInstallationId", installation},
                                                      {"code", offer->body["code"]}})),
                                   {});
        if (!grant || grant->status != 200) std::abort();
        granted = settings;
        granted["x-tolvane-settings-grant-type"] = "settings-admin";
        granted["authorization"] = "Bearer " + grant->body["token"].get<std::string>();
    }
};

Paired& paired() {
    static Paired p;
    return p;
}

void NotTheOwnersPath(benchmark::State& state) {
    auto& p = paired();
    const auto request = local("POST", "/api/adventure/encounters", {},
                               std::string(static_cast<std::size_t>(state.range(0)), '['));
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.owner->handle(request, {}));
    }
}
// 10 MB: the largest body the server takes is a little over 10 000 000 bytes.
BENCHMARK(NotTheOwnersPath)->Arg(1024)->Arg(10000000);

void GrantedStatus(benchmark::State& state) {
    auto& p = paired();
    const auto request =
        local("POST", "/api/settings/adapter/status", p.granted,
              R"({"protocolVersion":1,"datasetId":")" + p.owner->datasetId() + R"("})");
    for (auto _ : state) {
        auto answer = p.owner->handle(request, {});
        if (!answer || answer->status != 200) state.SkipWithError("status refused");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(GrantedStatus);

// A report of about 2 KB whose extra members hold numbers (range 0) or texts of that many
// characters.
std::string report(std::int64_t width) {
    Json body = {{"fingerprint", std::string(64, 'a')},
                 {"roster", 12},
                 {"order", 9},
                 {"localStorageKeys", 31},
                 {"localStorageCharacters", 48211},
                 {"generatedAudio", 3}};
    for (int i = 0; json::write(body).size() < 2048; ++i) {
        Json value = width == 0 ? Json(i * 37) : Json(std::string(width, 'x'));
        body["store" + std::to_string(i)] = std::move(value);
    }
    return json::write(body);
}

void Report2KB(benchmark::State& state) {
    auto& p = paired();
    const auto request = local("POST", "/api/local-state", {}, report(state.range(0)));
    for (auto _ : state) {
        auto answer = p.owner->handle(request, {});
        if (!answer || answer->status != 200) state.SkipWithError("report refused");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(Report2KB)->Arg(0)->Arg(100);

void ParseOnly2KB(benchmark::State& state) {
    const auto text = report(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(json::parseObject(text));
}
BENCHMARK(ParseOnly2KB)->Arg(0)->Arg(100);

}  // namespace
