/*
 * Runs a scripted HTTP/1.1 server on the loopback address for tests, with one background thread
 * driving an asio io_context. Tests register answers by method and path: standing ones (a fixed
 * answer or a Responder called per request), and queued one-shot answers that take priority. Tests
 * then read back every recorded request. State holds the listener, the scripts and the records
 * behind one mutex and condition variable. Each accepted connection becomes a Session that loops
 * through reading the head and body, choosing an answer, an optional hold or delay, and writing,
 * until an error or the end of keep-alive. stop closes everything on the io thread and joins it,
 * and the destructor calls it.
 */
#include "support/fake_sibling.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvane::testing {

namespace {

// ASCII-only lowering, so header names and the connection value compare without regard to case.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Cuts leading spaces and tabs, and trailing ones plus a carriage return. A value of only blanks
// gives an empty string.
std::string trim(const std::string& text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Drops the query so scripts match by path alone. With no '?', find returns npos and substr keeps
// the whole target.
std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

using Key = std::pair<std::string, std::string>;

}  // namespace

// Sets the status and a JSON Content-Type header and leaves every other field at FakeAnswer's
// defaults.
FakeAnswer FakeAnswer::json(int status, std::string body) {
    FakeAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = std::move(body);
    return answer;
}

// A redirect carries only the Location header and an empty body.
FakeAnswer FakeAnswer::redirect(std::string location, int status) {
    FakeAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

// parseHead stores names lowercased, so callers must pass lowercase names. With repeated headers
// the last value wins, and a missing header gives an empty string.
std::string RecordedRequest::header(const std::string& name) const {
    std::string value;
    for (const auto& [n, v] : headers) {
        if (n == name) value = v;
    }
    return value;
}

// Tells an absent header apart from one sent with an empty value, which header() cannot do.
bool RecordedRequest::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first == name; });
}

// Shared through shared_ptr by FakeSibling, the io thread and every session, so it outlives the
// FakeSibling object until all of them let go.
struct FakeSibling::State : std::enable_shared_from_this<FakeSibling::State> {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<Key, Responder> standing;               // guarded by mutex
    std::map<Key, std::deque<FakeAnswer>> once;      // guarded by mutex
    std::vector<RecordedRequest> recorded;           // guarded by mutex
    // Each entry posts a held session's continuation back onto the io thread. release() runs the
    // entries, and stop() drops them.
    std::vector<std::function<void()>> heldAnswers;  // guarded by mutex
    struct Session;
    // Weak pointers, so a finished session is freed. stop() walks this list to close the sessions
    // still open.
    std::vector<std::weak_ptr<Session>> sessions;  // io thread only
    // Numbers connections from 1. Each session copies its number into RecordedRequest::connection,
    // so tests can tell connections apart.
    std::size_t accepted = 0;                      // io thread only

    // One per connection. Every async handler captures shared_from_this, so the session lives
    // while an operation is pending and is freed once no handler holds it.
    struct Session : std::enable_shared_from_this<Session> {
        std::shared_ptr<State> state;
        std::shared_ptr<asio::ip::tcp::socket> socket;
        asio::streambuf input;
        asio::steady_timer timer;
        RecordedRequest request;
        std::string out;
        // Bytes of out already written, so each drip write resumes where the last one ended.
        std::size_t sent = 0;
        FakeAnswer answer;
        bool keepAlive = true;
        std::size_t number;

        Session(std::shared_ptr<State> s, std::shared_ptr<asio::ip::tcp::socket> sock,
                std::size_t n)
            : state(std::move(s)), socket(std::move(sock)), timer(state->context), number(n) {}

        // Errors are discarded, so closing again after the peer or stop() has closed does not
        // throw. Cancelling the timer makes a pending delay or drip handler see an error.
        void close() {
            asio::error_code ignored;
            timer.cancel();
            socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }

        void readHead() {
            auto self = shared_from_this();
            // The streambuf may hold bytes past the blank line. parseHead consumes only the head
            // and leaves the rest for the body or the next request.
            asio::async_read_until(*socket, input, "\r\n\r\n",
                                   [self](asio::error_code error, std::size_t length) {
                                       if (error) return self->close();
                                       self->parseHead(length);
                                   });
        }

        void parseHead(std::size_t length) {
            std::string head(asio::buffers_begin(input.data()),
                             asio::buffers_begin(input.data()) + static_cast<long>(length));
            input.consume(length);
            request = {};
            request.connection = number;
            std::size_t lineEnd = head.find("\r\n");
            std::string requestLine = head.substr(0, lineEnd);
            auto firstSpace = requestLine.find(' ');
            auto secondSpace = requestLine.find(' ', firstSpace + 1);
            // A request line without two spaces drops the connection without an answer.
            if (firstSpace == std::string::npos || secondSpace == std::string::npos) return close();
            request.method = requestLine.substr(0, firstSpace);
            request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
            std::size_t contentLength = 0;
            keepAlive = true;
            // Header lines are read until the first empty line, which ends the head. A line
            // without a colon is skipped.
            for (std::size_t pos = lineEnd + 2; pos < head.size();) {
                std::size_t end = head.find("\r\n", pos);
                if (end == std::string::npos || end == pos) break;
                std::string line = head.substr(pos, end - pos);
                pos = end + 2;
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = lower(line.substr(0, colon));
                std::string value = trim(line.substr(colon + 1));
                // Accepts only decimal digits. Once the value exceeds 2^26, the next digit closes
                // the connection instead of multiplying further. With repeated headers the last
                // one counts.
                if (name == "content-length") {
                    contentLength = 0;
                    for (char c : value) {
                        if (c < '0' || c > '9' || contentLength > (1u << 26)) return close();
                        contentLength = contentLength * 10 + static_cast<std::size_t>(c - '0');
                    }
                }
                // Connection: close in any letter case makes the session close after answering and
                // echo the header in its reply.
                if (name == "connection" && lower(value) == "close") keepAlive = false;
                request.headers.emplace_back(std::move(name), std::move(value));
            }
            readBody(contentLength);
        }

        // Uses already buffered bytes first and reads only the shortfall, then calls itself, which
        // now finds enough. For example, with 10 bytes buffered and a length of 30, it reads
        // exactly 20 more. A length of zero goes straight to answering.
        void readBody(std::size_t length) {
            if (input.size() >= length) {
                auto begin = asio::buffers_begin(input.data());
                request.body.assign(begin, begin + static_cast<long>(length));
                input.consume(length);
                return answerRequest();
            }
            auto self = shared_from_this();
            asio::async_read(*socket, input, asio::transfer_exactly(length - input.size()),
                             [self, length](asio::error_code error, std::size_t) {
                                 if (error) return self->close();
                                 self->readBody(length);
                             });
        }

        // Recording and choosing happen under one lock, so waiters see the request by the time its
        // answer is picked. A queued answer beats a standing one, and with neither the reply is a
        // JSON 404. The responder runs after the lock is released, so it may call back into
        // FakeSibling.
        void answerRequest() {
            Key key{request.method, pathOf(request.target)};
            Responder responder;
            std::optional<FakeAnswer> scripted;
            {
                std::lock_guard lock(state->mutex);
                state->recorded.push_back(request);
                auto queued = state->once.find(key);
                if (queued != state->once.end() && !queued->second.empty()) {
                    scripted = std::move(queued->second.front());
                    queued->second.pop_front();
                } else if (auto it = state->standing.find(key); it != state->standing.end()) {
                    responder = it->second;
                }
            }
            state->changed.notify_all();
            if (scripted) {
                answer = std::move(*scripted);
            } else if (responder) {
                answer = responder(request);
            } else {
                answer = FakeAnswer::json(404, R"({"error":"Not found."})");
            }
            // closeUnanswered drops the connection without writing anything.
            if (answer.closeUnanswered) return close();
            // A held answer parks a callback that re-posts wait() onto the io thread, because
            // release() runs on the test's thread. The callback's copy of self keeps the session
            // alive meanwhile.
            if (answer.hold) {
                auto self = shared_from_this();
                {
                    std::lock_guard lock(state->mutex);
                    state->heldAnswers.push_back(
                        [self] { asio::post(self->state->context, [self] { self->wait(); }); });
                }
                state->changed.notify_all();
                return;
            }
            wait();
        }

        // A zero or negative delay writes at once. Otherwise the timer defers the head, and a
        // cancellation from close() ends the session.
        void wait() {
            if (answer.delay.count() <= 0) return writeHead();
            auto self = shared_from_this();
            timer.expires_after(answer.delay);
            timer.async_wait([self](asio::error_code error) {
                if (error) return self->close();
                self->writeHead();
            });
        }

        // A nonzero fillBytes replaces the body with that many 'x' bytes. The reason phrase is
        // always Scripted. Framing headers follow the scripted ones.
        void writeHead() {
            std::string body = answer.fillBytes ? std::string(answer.fillBytes, 'x') : answer.body;
            std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
            for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
            if (answer.chunked) {
                head += "Transfer-Encoding: chunked\r\n";
            } else {
                head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            }
            if (!keepAlive) head += "Connection: close\r\n";
            head += "\r\n";
            // Chunks are chunkBytes long (at least 1) with hex sizes. For example, a 5-byte body
            // with chunkBytes 2 is sent as 2, 2 and 1, then the zero terminator.
            if (answer.chunked) {
                std::string coded;
                std::size_t step = std::max<std::size_t>(1, answer.chunkBytes);
                for (std::size_t at = 0; at < body.size(); at += step) {
                    std::size_t n = std::min(step, body.size() - at);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", n);
                    coded += size;
                    coded.append(body, at, n);
                    coded += "\r\n";
                }
                coded += "0\r\n\r\n";
                body = std::move(coded);
            }
            out = head + body;
            sent = 0;
            // The head goes at once; a dripping body follows piece by piece.
            writeSome(answer.dripBytes ? head.size() : out.size());
        }

        // Writes n bytes starting at sent. async_write finishes the whole range unless an error
        // closes the session.
        void writeSome(std::size_t n) {
            auto self = shared_from_this();
            asio::async_write(*socket, asio::buffer(out.data() + sent, n),
                              [self](asio::error_code error, std::size_t written) {
                                  if (error) return self->close();
                                  self->sent += written;
                                  self->afterWrite();
                              });
        }

        // After each write, the rest of out drips in dripBytes pieces every dripEvery. Then
        // answer.after is sent once after afterDelay; exchange empties it so it is not repeated.
        // Finally the session closes or reads the next request on the same connection.
        void afterWrite() {
            if (sent < out.size()) {
                auto self = shared_from_this();
                timer.expires_after(answer.dripEvery);
                timer.async_wait([self](asio::error_code error) {
                    if (error) return self->close();
                    self->writeSome(
                        std::min(self->answer.dripBytes, self->out.size() - self->sent));
                });
                return;
            }
            if (!answer.after.empty()) {
                out = std::exchange(answer.after, {});
                sent = 0;
                auto self = shared_from_this();
                timer.expires_after(answer.afterDelay);
                timer.async_wait([self](asio::error_code error) {
                    if (error) return self->close();
                    self->writeSome(self->out.size());
                });
                return;
            }
            if (!keepAlive) return close();
            readHead();
        }
    };

    // Each successful accept rearms itself. An error, as when stop() closes the acceptor, ends the
    // chain. Expired sessions are pruned here so the list does not grow with every connection.
    void accept() {
        auto socket = std::make_shared<asio::ip::tcp::socket>(context);
        acceptor.async_accept(*socket, [self = shared_from_this(), socket](asio::error_code error) {
            if (error) return;
            auto session = std::make_shared<Session>(self, socket, ++self->accepted);
            std::erase_if(self->sessions, [](const auto& s) { return s.expired(); });
            self->sessions.push_back(session);
            session->readHead();
            self->accept();
        });
    }
};

FakeSibling::FakeSibling(std::uint16_t port) : state_(std::make_shared<State>()) {
    asio::error_code error;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    state_->acceptor.open(endpoint.protocol(), error);
    if (!error) state_->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) state_->acceptor.bind(endpoint, error);
    if (!error) state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        state_->acceptor.close(error);
        return;
    }
    state_->port = state_->acceptor.local_endpoint().port();
    state_->accept();
    // The thread holds its own copy of state, so the context stays alive until run() returns.
    state_->thread = std::thread([state = state_] { state->context.run(); });
}

FakeSibling::~FakeSibling() {
    stop();
}

bool FakeSibling::listening() const {
    return state_->port != 0;
}
std::uint16_t FakeSibling::port() const {
    return state_->port;
}
std::string FakeSibling::origin() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

// Wraps a fixed answer as a standing responder, replacing any earlier one for the same method and
// path.
void FakeSibling::answer(const std::string& method, const std::string& path, FakeAnswer answer) {
    respond(method, path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void FakeSibling::respond(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(state_->mutex);
    state_->standing[{method, path}] = std::move(responder);
}

// Queued answers for a key are used in order, one per request. After they run out, the standing
// responder applies again.
void FakeSibling::answerOnce(const std::string& method, const std::string& path,
                             FakeAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->once[{method, path}].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeSibling::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

std::vector<RecordedRequest> FakeSibling::requests(const std::string& method,
                                                   const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> found;
    for (const auto& r : state_->recorded) {
        if (r.method == method && pathOf(r.target) == path) found.push_back(r);
    }
    return found;
}

std::size_t FakeSibling::count(const std::string& method, const std::string& path) const {
    return requests(method, path).size();
}

// Rechecks on each notification, matching by path without the query. Returns false if fewer than n
// matching requests arrive within the timeout.
bool FakeSibling::waitForCount(const std::string& method, const std::string& path, std::size_t n,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        return std::count_if(state_->recorded.begin(), state_->recorded.end(),
                             [&](const RecordedRequest& r) {
                                 return r.method == method && pathOf(r.target) == path;
                             }) >= static_cast<long>(n);
    });
}

std::size_t FakeSibling::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->heldAnswers.size();
}

bool FakeSibling::waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->heldAnswers.size() >= n; });
}

// Swaps the list out under the lock and runs the callbacks afterwards, so each posts its session's
// write without holding the mutex.
void FakeSibling::release() {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard lock(state_->mutex);
        answers.swap(state_->heldAnswers);
    }
    for (auto& send : answers) send();
}

// The closing work runs on the io thread, because only that thread touches sessions and the
// acceptor. A second call, or one after a failed bind, returns at once because the thread is no
// longer joinable.
void FakeSibling::stop() {
    if (!state_->thread.joinable()) return;
    asio::post(state_->context, [state = state_] {
        asio::error_code ignored;
        state->acceptor.close(ignored);
        std::vector<std::function<void()>> held;
        {
            // Held answers keep their sessions alive; they are dropped with the connections.
            std::lock_guard lock(state->mutex);
            held.swap(state->heldAnswers);
        }
        held.clear();
        for (const auto& weak : state->sessions) {
            if (auto session = weak.lock()) session->close();
        }
    });
    // The loop ends when the cancelled handlers have run and nothing is left.
    state_->thread.join();
}

// Binds an ephemeral loopback port, then closes it without listening, so connections to that port
// are refused while it stays unused.
std::uint16_t FakeSibling::closedPort() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    std::uint16_t port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

}  // namespace tolvane::testing
