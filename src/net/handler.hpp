#pragma once
// The contract between the server's route chain and the components that answer requests.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolvane {

// Header names lower-cased (ASCII), values trimmed; the last of several lines wins.
using Headers = std::map<std::string, std::string>;

struct Request {
    std::string method;
    std::string path;  // without the query
    Headers headers;
    std::vector<std::string> headerLines;  // as received, for the LAN gate
    std::string body;
    bool local = true;  // loopback listener (true) or LAN listener (false)
};

struct Answer {
    int status = 200;
    Json body;
};

using Completion = std::function<void(Answer)>;

// Every route class also judges a request from its head alone: method, path and headers, the
// body not read yet. Both listeners ask before they read a body, so that no caller can make the
// program hold, or its queue parse, a body that no route takes. Nothing means "not my request".
struct BodyLimit {
    BodyLimit(std::size_t bytes, Answer (*tooLarge)() = nullptr)
        : bytes(bytes), tooLarge(tooLarge) {}

    // The largest body, in bytes, that the route takes, no larger than its largest valid
    // request. 0 also means that the head alone decides the answer, whatever the body: the
    // component is then handed the head with an empty body. A route may say so only where its
    // answer cannot depend on the body.
    std::size_t bytes;
    // The route's own answer to a larger body, written as the route writes its answers, given
    // before a byte of that body is read. None where the limit is a bound of the program's own
    // rather than the route's: 413 {"error": "Request too large."}.
    Answer (*tooLarge)();
};
inline constexpr std::size_t anyBody = static_cast<std::size_t>(-1);

// Answers at once; nothing means "not my path".
class SyncRoutes {
  public:
    virtual ~SyncRoutes() = default;
    virtual std::optional<Answer> handle(const Request& request) = 0;
    // Without a judgement of its own, a synchronous component may claim anything.
    virtual std::optional<BodyLimit> bodyLimit(const Request& head) const { return anyBody; }
};

// Claims paths by a test of the path alone and answers once through the completion, from any
// thread.
class AsyncRoutes {
  public:
    virtual ~AsyncRoutes() = default;
    virtual bool handles(std::string_view path) const = 0;
    virtual void handle(const Request& request, Completion done) = 0;
    virtual std::optional<BodyLimit> bodyLimit(const Request& head) const {
        return handles(head.path) ? std::optional<BodyLimit>(anyBody) : std::nullopt;
    }
};

// Answers at once, or with status 0 later through the completion (a one-entry map).
class DeferredRoutes {
  public:
    using DeferredCompletion = std::function<void(std::map<int, Json>)>;
    virtual ~DeferredRoutes() = default;
    virtual std::optional<Answer> handle(const Request& request, DeferredCompletion later) = 0;
    virtual std::optional<BodyLimit> bodyLimit(const Request& head) const { return anyBody; }
};

// Answers with the LAN writer (nosniff included) on both listeners, at once or later from any
// thread: the reply is called once with a status and a JSON body.
class SelfWritingRoutes {
  public:
    using Reply = std::function<void(int status, Json body)>;
    virtual ~SelfWritingRoutes() = default;
    virtual bool handlesLoopback(std::string_view path) const = 0;
    virtual void respondLoopback(const Request& request, Reply reply) = 0;
    virtual std::optional<BodyLimit> bodyLimit(const Request& head) const {
        return handlesLoopback(head.path) ? std::optional<BodyLimit>(anyBody) : std::nullopt;
    }
};

}  // namespace tolvane
