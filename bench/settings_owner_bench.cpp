// The Settings owner's share of a request, without any socket: a path that is not the owner's
// (which must pass whatever its body), the granted status read (the grant file is read on
// every call) and a 2 KB local-state report.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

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
        char pattern[] = "/tmp/bench-settings-XXXXXX";
        FraymarkSettingsOwner::Options options;
        options.folder = ::mkdtemp(pattern);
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
BENCHMARK(NotTheOwnersPath)->Arg(1024)->Arg(10 * 1024 * 1024);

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

void Report2KB(benchmark::State& state) {
    auto& p = paired();
    Json body = {{"fingerprint", std::string(64, 'a')}, {"roster", 12}, {"order", 9}};
    for (int i = 0; body.dump().size() < 2048; ++i) body["key" + std::to_string(i)] = i * 37;
    const auto request = local("POST", "/api/local-state", {}, json::write(body));
    for (auto _ : state) {
        auto answer = p.owner->handle(request, {});
        if (!answer || answer->status != 200) state.SkipWithError("report refused");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(Report2KB);

}  // namespace
