#include "core/json.hpp"

#include <cmath>

#include "core/json_sax.hpp"
#include "core/json_writer.hpp"

namespace tolvane::json {

namespace {

// Nesting depth of a document, counted over brackets outside strings. Cheap enough to run
// before the parser so that a 10 MB run of "[" never reaches any recursive code. The same
// pass refuses a NUL byte, which the parser would take for the end of the input and so
// accept whatever follows it; JSON has no place for a raw NUL, inside strings or out.
bool depthWithinAndNoNul(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\0') return false;
        if (inString) {
            if (c == '\\') {
                if (++i < text.size() && text[i] == '\0') return false;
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

std::optional<std::string_view> parsable(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (!depthWithinAndNoNul(bytes, maxDepth)) return std::nullopt;
    return bytes;
}

std::optional<Json> parse(std::string_view bytes) {
    auto text = parsable(bytes);
    if (!text) return std::nullopt;
    try {
        Json value = Json::parse(text->begin(), text->end(), nullptr, true, false);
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

std::string canonical(const Json& value) {
    // Non-finite numbers, invalid UTF-8 and binary data have no JSON text: such a value gives
    // nothing rather than a text another value could share. Keys come out sorted at every
    // level, since the objects are ordered maps.
    return JsonWriter::write(value, false).value_or("");
}

std::string write(const Json& value, Slashes slashes) {
    return JsonWriter::write(value, slashes != Slashes::unescaped).value_or("{}");
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<bool> boolean(const Json* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

bool exactTrue(const Json* value) {
    return boolean(value) == true;
}

std::optional<double> number(const Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::int64_t> integer(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(maxSafeInteger)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) {
        const auto i = value->get<std::int64_t>();
        if (i > maxSafeInteger || i < -maxSafeInteger) return std::nullopt;
        return i;
    }
    const auto d = number(value);
    if (!d || std::trunc(*d) != *d) return std::nullopt;
    // Compared in double before converting, so the conversion below is always exact.
    if (std::fabs(*d) > static_cast<double>(maxSafeInteger)) return std::nullopt;
    // -0.0 converts to 0.
    return static_cast<std::int64_t>(*d);
}

std::optional<std::int64_t> int64(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    const auto d = number(value);
    if (!d || std::trunc(*d) != *d) return std::nullopt;
    // [-2^63, 2^63): both bounds are exact doubles, so the cast below is defined.
    if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

std::optional<std::string> string(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace tolvane::json
