#pragma once
// Requests as the router hands them to the handoffs, from the campaign-history program and
// from the game master's page.
#include <string>

#include "core/json.hpp"
#include "net/handler.hpp"

namespace tolvane::testing {

inline const Headers kOstrel = {{"x-ostrel-client", "ostrel"},
                                {"content-type", "application/json"}};
inline const Headers kPage = {{"origin", "http://127.0.0.1:8766"},
                              {"content-type", "application/json"}};

inline Request httpRequest(std::string method, std::string path, Headers headers = {},
                           std::string body = {}, bool local = true) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.local = local;
    return request;
}

inline Json errorBody(const std::string& text) {
    return Json{{"error", text}};
}

}  // namespace tolvane::testing
