#pragma once
// Outgoing HTTP to the suite's other programs on this computer. A few worker threads drive the
// exchanges, each exchange on one of them; each exchange has a total deadline and a cap on the
// reply body enforced while reading. Plain http to 127.0.0.1 only: no proxy from the environment,
// no redirects, no cookies, no "Expect: 100-continue".
//
// Components never call the client directly: they take an `HttpTransport`, so that tests can
// answer exchanges themselves.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

struct HttpExchange {
    std::string method = "GET";
    std::string url;  // "http://127.0.0.1:<port>/<path>"
    // Sent exactly as given, in this order; nothing else is added but Host and, with a body,
    // Content-Length.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds deadline{5000};  // for the whole exchange, connect to last byte
    std::size_t bodyCap = 64000;               // reply bytes kept
};

struct HttpReply {
    // Why no answer came; `none` when a status line and head arrived.
    enum class Failure { none, refused, timedOut, shutdown, other };
    Failure failure = Failure::none;
    int status = 0;  // 0 unless failure is none
    // Header names lower-cased; the last of several lines wins.
    std::vector<std::pair<std::string, std::string>> headers;
    // At most bodyCap bytes. When the reply held more, `oversized` is set and reading stopped:
    // the status still stands, this is not a failure.
    std::string body;
    bool oversized = false;

    bool answered() const { return failure == Failure::none; }
};

// Runs the completion exactly once, in every case (refused, deadline, shutdown), on one of the
// client's worker threads; never on the caller's thread inside the call. Completions of different
// exchanges may run at the same time, each on its own worker.
using HttpCompletion = std::function<void(HttpReply)>;
using HttpTransport = std::function<void(HttpExchange, HttpCompletion)>;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
  public:
    static std::shared_ptr<HttpClient> create();
    // Ends every exchange still running with Failure::shutdown and joins the workers.
    ~HttpClient();

    // Any thread, including a worker from inside a completion. An exchange that cannot be sent
    // (a URL other than plain http to 127.0.0.1, a header holding a line break) completes with
    // Failure::other without touching the network.
    void send(HttpExchange exchange, HttpCompletion completion);

    // A transport that holds the client alive.
    HttpTransport transport();

    // The program's one client, made on first use.
    static std::shared_ptr<HttpClient> shared();

  private:
    HttpClient();
    struct Worker;
    // Each shared with its thread, which can outlive the client when the last reference to the
    // client goes away inside a completion.
    std::vector<std::shared_ptr<Worker>> workers_;
};

}  // namespace tolvane
