#include "display/fraymark_json.hpp"

#include <cmath>

namespace tolvane {

namespace {

// The writer would print a non-finite number as null, which would make two different values
// write the same bytes; such a value is refused instead.
bool finiteThroughout(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            return std::isfinite(value.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& item : value) {
                if (!finiteThroughout(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

}  // namespace

std::optional<Json> FraymarkJSON::object(std::string_view bytes) {
    return json::parseObject(bytes);
}

FraymarkJSON::Value FraymarkJSON::field(const Json& object, std::string_view key) {
    return json::member(object, key);
}

bool FraymarkJSON::isBool(Value value) {
    return value != nullptr && value->is_boolean();
}

std::optional<bool> FraymarkJSON::boolean(Value value) {
    if (!isBool(value)) return std::nullopt;
    return value->get<bool>();
}

bool FraymarkJSON::exactTrue(Value value) {
    return boolean(value) == true;
}

std::optional<double> FraymarkJSON::number(Value value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::int64_t> FraymarkJSON::integer(Value value) {
    const auto d = number(value);
    if (!d) return std::nullopt;
    // std::round rounds halves away from zero; an integral double is its own rounding.
    if (std::round(*d) != *d) return std::nullopt;
    // Compared in double before converting, so the conversion below is always exact.
    if (std::fabs(*d) > static_cast<double>(json::maxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

std::string FraymarkJSON::canonical(const Json& value) {
    if (!finiteThroughout(value)) return {};
    try {
        // nlohmann's objects are ordered maps, so keys come out sorted at every level
        // whatever order they were inserted in.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return {};
    }
}

}  // namespace tolvane
