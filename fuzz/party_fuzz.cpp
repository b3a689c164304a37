// Party create and results bodies through the handler, on one handoff that keeps what it
// takes. Checks: only the create and results routes' answers come back, every stored
// request lists 1 to 12 characters with clean names, ids and portraits, and results, once
// there, name every character once in character order.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "handoff/party_handoff.hpp"

using namespace tolvane;
using Party = FraymarkPartyHandoff;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkView(const Json& view, bool portraits) {
    check(view.is_object() && uuid::valid(view["operationId"].get<std::string>()));
    const Json& characters = view["characters"];
    check(characters.is_array() && !characters.empty() &&
          characters.size() <= Party::maxCharacters);
    std::set<std::string> ids;
    for (const auto& character : characters) {
        const std::string id = character["dravellCharacterId"];
        check(Party::isDravellId(id) && ids.insert(id).second);
        const Json name = character["name"];
        check(Party::cleanName(&name) == name.get<std::string>());
        if (character.contains("portrait")) {
            check(portraits && Party::isPortraitDataURL(character["portrait"].get<std::string>()));
        }
    }
    if (view.contains("results")) {
        check(view["status"] == "done" && view["results"].size() == characters.size());
        for (std::size_t i = 0; i < characters.size(); ++i)
            check(view["results"][i]["dravellCharacterId"] == characters[i]["dravellCharacterId"]);
    } else {
        check(view["status"] == "pending");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Party party;
    if (size < 1) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    Request request;
    request.method = "POST";
    if (data[0] & 1) {
        // Results for the first waiting request, if any.
        auto list = party.handle({"GET", "/api/adventure/party", {}, {}, {}, true});
        check(list && list->status == 200);
        if (list->body["requests"].empty()) return 0;
        request.path = "/api/adventure/party/" +
                       list->body["requests"][0]["operationId"].get<std::string>() + "/done";
        request.headers = {{"origin", "http://127.0.0.1:8766"}};
    } else {
        request.path = "/api/adventure/party";
        request.headers = {{"x-ostrel-client", "ostrel"}, {"content-type", "application/json"}};
    }
    request.body = body;
    auto answer = party.handle(request);
    check(answer.has_value());
    const int status = answer->status;
    check(status == 200 || status == 202 || status == 400 || status == 409);
    if ((status == 200 || status == 202) && answer->body.contains("characters"))
        checkView(answer->body, false);
    auto list = party.handle({"GET", "/api/adventure/party", {}, {}, {}, true});
    check(list && list->body["requests"].size() <= Party::maxRequests);
    for (const auto& view : list->body["requests"]) checkView(view, true);
    return 0;
}
