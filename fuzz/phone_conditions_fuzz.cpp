// The game master's report of the table's conditions: every limit holds on what is kept, and
// cleaning a cleaned report changes nothing but a space that a cut left at the end of a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/text.hpp"
#include "phone/phone_session_host.hpp"

using namespace tolvane;

namespace {

void checkText(const std::string& text, std::size_t limit, bool nonEmpty) {
    if (text::graphemeCount(text) > limit || (nonEmpty && text.empty())) std::abort();
    if (!text.empty() && text.front() == ' ') std::abort();
    if (text.find("  ") != std::string::npos) std::abort();
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) std::abort();
    }
}

std::string withoutTrailingSpace(std::string text) {
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = json::parseObject(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!body) return 0;
    auto kept = PhoneSessionHost::cleanConditions(*body);
    if (!kept) return 0;
    if (kept->size() > 60) std::abort();
    Json again = Json::array();
    for (const auto& [id, entry] : *kept) {
        if (id.size() < 16 || id.size() > 100 || entry.empty()) std::abort();
        Json element = entry;
        element["id"] = id;
        if (entry.contains("conditions")) {
            if (entry["conditions"].empty() || entry["conditions"].size() > 24) std::abort();
            for (auto& condition : element["conditions"]) {
                checkText(condition["name"], 40, true);
                const Json& rounds = condition["rounds"];
                if (!rounds.is_null() &&
                    (!rounds.is_number_integer() || rounds < 0 || rounds > 999))
                    std::abort();
                condition["name"] = withoutTrailingSpace(condition["name"]);
            }
        }
        if (entry.contains("concentration")) {
            checkText(entry["concentration"]["label"], 60, false);
            element["concentration"]["label"] =
                withoutTrailingSpace(element["concentration"]["label"]);
        }
        again.push_back(std::move(element));
    }
    // The cleaned report, sent again, is kept as it stands (minus the spaces a cut left).
    auto twice = PhoneSessionHost::cleanConditions(Json{{"characters", again}});
    if (!twice || twice->size() != kept->size()) std::abort();
    for (const auto& element : again) {
        Json entry = element;
        entry.erase("id");
        if (twice->at(element["id"]) != entry) std::abort();
    }
    return 0;
}
