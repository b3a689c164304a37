#pragma once
// Who is calling a handoff route, told by its headers (names lower-cased, values compared
// exactly), and the pieces of an operation path.
#include <string_view>
#include <vector>

#include "net/handler.hpp"

namespace tolvane::handoff {

// The game master's page: an "origin" of exactly "http://127.0.0.1:8766" or
// "http://localhost:8766" (no lower-casing, no trailing slash).
bool fromPage(const Headers& headers);
// The campaign-history program's marker: "x-ostrel-client" exactly "ostrel".
bool ostrelMarked(const Headers& headers);
bool hasOrigin(const Headers& headers);
// The campaign-history program itself: its marker and no "origin" (no web page sends it).
bool fromOstrel(const Headers& headers);
// A "content-type" whose lower-cased value begins with "application/json".
bool jsonContent(const Headers& headers);
// A loopback request whose Host is the program's own.
bool ownHost(const Request& request);
// A JSON POST of the game master's page (the road's rule of a page request that changes state).
bool pagePost(const Request& request);
// The path split on "/", empty pieces left out.
std::vector<std::string_view> pathPieces(std::string_view rest);

}  // namespace tolvane::handoff
