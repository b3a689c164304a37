#pragma once
// Reading a document through the parser's events rather than a tree, for hot readers that
// want a few members: the same bytes are accepted and refused as by json::parse.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tolvane::json {

// The text parse() hands to the parser: without a leading byte-order mark, or nothing when
// parse() refuses the document before parsing (too deep, a NUL byte).
std::optional<std::string_view> parsable(std::string_view bytes);

// Feeds a whole document to an nlohmann SAX handler; false wherever parse() gives nothing.
// The tree keeps the last value of a key given twice in one object: the handler sees both
// and must let the later one decide.
template <class Sax>
bool saxParse(std::string_view bytes, Sax& sax) {
    auto text = parsable(bytes);
    if (!text) return false;
    try {
        return Json::sax_parse(text->begin(), text->end(), &sax, Json::input_format_t::json, true,
                               false);
    } catch (const Json::exception&) {
        return false;
    }
}

}  // namespace tolvane::json
