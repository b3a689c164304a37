#pragma once
// A player view host on a clock that the test sets, and builders for publish and roll bodies.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "display/player_view_host.hpp"

namespace tolvane::testing {

struct PlayerViewFixture {
    std::int64_t now = 1'700'000'000'000;
    FraymarkPlayerViewHost host{[this] { return now; }};

    static Json entry(const std::string& id, const std::string& kind, Json extra = Json::object()) {
        Json e{{"id", id}, {"kind", kind}, {"name", "Name " + id}};
        for (auto& [k, v] : extra.items()) e[k] = v;
        return e;
    }

    // A publish body: the roster in the given order, every entry listed in "order".
    static std::string body(const Json& roster, Json state = Json::object(),
                            bool wholeOrder = false) {
        Json order = Json::array();
        for (const auto& e : roster) order.push_back(e["id"]);
        Json s{{"roster", roster}, {"order", order}};
        for (auto& [k, v] : state.items()) s[k] = v;
        return Json{{"showWholeOrder", wholeOrder}, {"state", s}}.dump();
    }

    static Json rollObject(const std::string& id = "0123456789abcdef") {
        return Json{
            {"id", id},           {"title", "Attack"},
            {"total", 17},        {"dice", Json::array({Json{{"sides", 20}, {"values", {12}}}})},
            {"character", "Ann"}, {"outcome", "Hit"},
            {"success", true},    {"criticalFailure", false}};
    }

    static std::string rollBody(const std::string& id = "0123456789abcdef") {
        return Json{{"roll", rollObject(id)}}.dump();
    }

    Json poll(const Json& since) { return host.state(Json{{"since", since}}).body; }
};

}  // namespace tolvane::testing
