#pragma once
// The bytes of every answer the listeners write: the status line with its reason phrase from
// the table in use, the small fixed head and the body. One answer per connection; every head
// says "Connection: close".
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolvane {

// Reason-phrase tables: one per component whose synchronous answers the router writes, the
// router's own `sendJSON` and the LAN writer. A status missing from the table in use gets
// "Error".
enum class ReasonTable { settings, party, encounter, phone, sendJSON, lan };
std::string_view reasonPhrase(ReasonTable table, int status);

struct ReplyWriter {
    // The local server's head (type with charset, length, no-store, close) and, unless
    // `omitBody`, the body. The length is the body's even when it is left out.
    static std::string text(std::string_view statusText, std::string_view type,
                            std::string_view body, bool omitBody = false);
    // A JSON answer with the local server's head.
    static std::string json(ReasonTable table, int status, const Json& value,
                            bool omitBody = false);
    // A JSON answer with the LAN head, which adds "X-Content-Type-Options: nosniff".
    static std::string lan(int status, const Json& value);
};

}  // namespace tolvane
