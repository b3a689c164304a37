#pragma once
// Field readers and writers for the handoff records. A record decodes only when every field
// that it requires is present with a value of its type; a missing or null optional field is
// absent; keys a record does not list are ignored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolvane::record {

// The value under the key, or nothing when it is missing or null.
inline const Json* present(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

inline bool read(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get_ref<const std::string&>();
    return true;
}

inline bool read(const Json& value, std::int64_t& out) {
    auto number = json::int64(value);
    if (!number) return false;
    out = *number;
    return true;
}

inline bool read(const Json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

inline bool read(const Json& value, std::map<std::string, std::string>& out) {
    if (!value.is_object()) return false;
    out.clear();
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) return false;
        out.emplace(key, item.get_ref<const std::string&>());
    }
    return true;
}

// Records provide `bool read(const Json&, T&)` next to their type; arrays of them follow.
template <typename T>
bool read(const Json& value, std::vector<T>& out) {
    if (!value.is_array()) return false;
    out.clear();
    out.reserve(value.size());
    for (const auto& item : value) {
        T element;
        if (!read(item, element)) return false;
        out.push_back(std::move(element));
    }
    return true;
}

template <typename T>
bool required(const Json& object, std::string_view key, T& out) {
    const Json* value = present(object, key);
    return value && read(*value, out);
}

template <typename T>
bool optional(const Json& object, std::string_view key, std::optional<T>& out) {
    out.reset();
    const Json* value = present(object, key);
    if (!value) return true;
    T element;
    if (!read(*value, element)) return false;
    out = std::move(element);
    return true;
}

// Records provide `Json toJson(const T&)` next to their type.
inline Json toJson(const std::string& value) {
    return value;
}
inline Json toJson(std::int64_t value) {
    return value;
}
inline Json toJson(bool value) {
    return value;
}

template <typename T>
Json toJson(const std::vector<T>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(toJson(value));
    return out;
}

// Writes an optional field only when it is present; absent fields are never null.
template <typename T>
void put(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = toJson(*value);
}

}  // namespace tolvane::record
