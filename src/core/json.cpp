#include "core/json.hpp"

#include <cmath>

namespace tolvane::json {

namespace {

// Nesting depth of a document, counted over brackets outside strings. Cheap enough to run
// before the parser so that a 10 MB run of "[" never reaches any recursive code.
bool depthWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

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

std::optional<Json> parse(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (!depthWithin(bytes, maxDepth)) return std::nullopt;
    try {
        Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> parseObject(std::string_view bytes) {
    auto value = parse(bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::string write(const Json& value, Slashes slashes) {
    if (!finiteThroughout(value)) return "{}";
    std::string text;
    try {
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return "{}";
    }
    if (slashes == Slashes::unescaped) return text;
    // A "/" can only stand inside a string in JSON text, so escaping every one is safe.
    std::size_t count = 0;
    for (char c : text) count += (c == '/');
    if (count == 0) return text;
    std::string out;
    out.reserve(text.size() + count);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<bool> boolean(const Json& value) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
}

std::optional<double> number(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<std::int64_t> integer(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(maxSafeInteger)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        auto i = value.get<std::int64_t>();
        if (i > maxSafeInteger || i < -maxSafeInteger) return std::nullopt;
        return i;
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d > static_cast<double>(maxSafeInteger) || d < -static_cast<double>(maxSafeInteger))
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::string> string(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<bool> boolean(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? boolean(*v) : std::nullopt;
}
std::optional<double> number(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? number(*v) : std::nullopt;
}
std::optional<std::int64_t> integer(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? integer(*v) : std::nullopt;
}
std::optional<std::string> string(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? string(*v) : std::nullopt;
}

std::optional<std::int64_t> int64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // [-2^63, 2^63): both bounds are exact doubles, so the cast below is defined.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace tolvane::json
