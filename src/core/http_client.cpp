#include "core/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolvane {

namespace {

// Plain http to the loopback address, with at most a port before the path: nothing that
// could name another host (user information, another address, a name to resolve).
bool loopbackURL(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1";
    if (!text::startsWith(url, prefix)) return false;
    url.remove_prefix(prefix.size());
    if (!url.empty() && url.front() == ':') {
        url.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') ++digits;
        if (digits == 0 || digits > 5) return false;
        url.remove_prefix(digits);
    }
    if (!url.empty() && url.front() != '/') return false;
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

bool headerName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ':' || c == ';') return false;
    }
    return true;
}

bool headerValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasHeader(const HttpExchange& exchange, std::string_view name) {
    return std::any_of(exchange.headers.begin(), exchange.headers.end(), [&](const auto& h) {
        return text::asciiLower(h.first) == text::asciiLower(name);
    });
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The workers outlive main: OpenSSL (which libcurl initialises) must not free its
        // state in an exit handler while they run.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// What a callback of ours throws never crosses libcurl (C code): it is logged, and the callback
// answers libcurl with `failure` instead.
template <typename Result, typename Work>
Result caughtInCallback(Result failure, Work&& work) noexcept {
    try {
        return work();
    } catch (...) {
        log::failed("[Tolvane] an HTTP client callback");
        return failure;
    }
}

}  // namespace

struct HttpClient::Worker {
    struct Pending {
        HttpExchange exchange;
        HttpCompletion completion;
    };

    // One exchange on the wire; owned by the worker thread only.
    struct Transfer {
        std::vector<CURL*>* idle = nullptr;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        HttpExchange exchange;
        HttpCompletion completion;
        HttpReply reply;
        ~Transfer() {
            if (easy) {
                // Handles are kept for the next exchanges: making one is not cheap.
                if (idle && idle->size() < maxIdleHandles) {
                    curl_easy_reset(easy);
                    idle->push_back(easy);
                } else {
                    curl_easy_cleanup(easy);
                }
            }
            if (headers) curl_slist_free_all(headers);
        }
    };

    static constexpr std::size_t maxIdleHandles = 32;
    // How long a worker that libcurl cannot wake waits on its transfers before it looks for
    // new exchanges.
    static constexpr int unwakeableWaitMs = 50;

    std::mutex mutex;
    // Exchanges given to this worker and not yet completed: send() hands a new exchange to the
    // worker with the fewest.
    std::atomic<int> load{0};
    std::deque<Pending> pending;  // guarded by mutex
    // Wakes a worker that libcurl cannot wake while it waits for an exchange.
    std::condition_variable changed;
    bool stopping = false;  // guarded by mutex
    bool finished = false;  // guarded by mutex: the loop has ended
    CURLM* multi = nullptr;
    // Whether curl_multi_wakeup can end a wait. libcurl makes the pipe it needs with the multi
    // handle and goes on without one when it cannot (out of descriptors); it is tried once
    // here, and the byte a working wakeup leaves ends only the first wait early.
    bool wakes = false;
    std::thread thread;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;  // worker thread only
    // Worker thread only; its room is reserved, so that a transfer giving its handle back
    // never allocates.
    std::vector<CURL*> idle;

    Worker() : multi(curl_multi_init()) {
        idle.reserve(maxIdleHandles);
        wakes = multi && curl_multi_wakeup(multi) == CURLM_OK;
    }
    ~Worker() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    bool onWorker() const { return std::this_thread::get_id() == thread.get_id(); }

    // False, leaving the item as it was, once the loop has ended.
    bool enqueue(Pending& item) {
        {
            std::lock_guard lock(mutex);
            if (finished) return false;
            pending.push_back(std::move(item));
            load.fetch_add(1, std::memory_order_relaxed);
        }
        wake();
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake();
    }

    void wake() {
        if (wakes) {
            curl_multi_wakeup(multi);
        } else {
            changed.notify_one();
        }
    }

    static HttpReply failed(HttpReply::Failure failure) {
        HttpReply reply;
        reply.failure = failure;
        return reply;
    }

    // Runs the completion of an exchange this worker took. The exchange no longer counts, so
    // that one sent from the completion, or after it, may come back to this worker. A
    // completion that throws ends nothing else: it is logged and the worker goes on. What the
    // completion holds goes with it, so a waiter it held is answered by its owner.
    void complete(HttpCompletion& completion, HttpReply reply) noexcept {
        load.fetch_sub(1, std::memory_order_relaxed);
        try {
            completion(std::move(reply));
        } catch (...) {
            log::failed("[Tolvane] an HTTP completion");
        }
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count,
                              void* user) noexcept {
        return caughtInCallback<std::size_t>(0, [&] { return keepBody(data, size * count, user); });
    }

    static std::size_t keepBody(char* data, std::size_t n, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        std::string& body = transfer->reply.body;
        std::size_t cap = transfer->exchange.bodyCap;
        if (body.size() + n > cap) {
            // One byte past the cap is enough to know: keep the cap, stop reading.
            body.append(data, cap - body.size());
            transfer->reply.oversized = true;
            return 0;
        }
        body.append(data, n);
        return n;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                                void* user) noexcept {
        return caughtInCallback<std::size_t>(0,
                                             [&] { return keepHeader(data, size * count, user); });
    }

    static std::size_t keepHeader(char* data, std::size_t n, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        std::string_view line(data, n);
        auto& headers = transfer->reply.headers;
        if (text::startsWith(line, "HTTP/")) {
            // A new head (after an interim 1xx answer) replaces what came before.
            headers.clear();
            return n;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        std::string name = text::asciiLower(line.substr(0, colon));
        std::string value(text::trimSpacesAndNewlines(line.substr(colon + 1)));
        auto it = std::find_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return h.first == name; });
        if (it != headers.end()) {
            it->second = std::move(value);
        } else {
            headers.emplace_back(std::move(name), std::move(value));
        }
        return n;
    }

    // Sets up the transfer; false when the exchange cannot be sent as asked.
    bool configure(Transfer& t) {
        const HttpExchange& x = t.exchange;
        if (!loopbackURL(x.url)) return false;
        for (const auto& [name, value] : x.headers) {
            if (!headerName(name) || !headerValue(value)) return false;
        }
        if (!headerName(x.method)) return false;
        if (!idle.empty()) {
            t.easy = idle.back();
            idle.pop_back();
        } else {
            t.easy = curl_easy_init();
        }
        if (!t.easy) return false;
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 0L);
        // No proxy, whatever http_proxy or ALL_PROXY say.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // Every exchange has a connection of its own, closed after it. On a kept connection,
        // a sibling that answered one request twice, or sent bytes past its length, would
        // have its extra answer taken for the next request's. libcurl sends a request again
        // by itself only on a reused connection, so no request (a POST that starts
        // something) is ever sent twice either. A loopback connect costs microseconds.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        auto deadline = static_cast<long>(std::max<std::int64_t>(1, x.deadline.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, deadline);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, deadline);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

        if (x.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (x.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (x.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x.method.c_str());
            if (x.method == "POST" || !x.body.empty()) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.body.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(x.body.size()));
            }
        }

        // Only what the caller gave: drop libcurl's own Accept and form Content-Type, and
        // never wait for "100 Continue".
        curl_slist* list = nullptr;
        auto add = [&list](const std::string& line) {
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (!next) return false;
            list = next;
            return true;
        };
        bool ok = true;
        for (const auto& [name, value] : x.headers) {
            ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
        }
        if (!hasHeader(x, "Accept")) ok = ok && add("Accept:");
        if (!hasHeader(x, "Content-Type")) ok = ok && add("Content-Type:");
        ok = ok && add("Expect:");
        t.headers = list;
        if (!ok) return false;
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
        return true;
    }

    // Puts the exchange on the wire, or completes it as failed: also when setting it up throws
    // (no memory), so that no exchange is lost on its way in.
    void start(Pending item) noexcept {
        std::unique_ptr<Transfer> transfer;
        try {
            transfer = std::make_unique<Transfer>();
            transfer->idle = &idle;
            transfer->exchange = std::move(item.exchange);
            transfer->completion = std::move(item.completion);
            if (multi && configure(*transfer)) {
                // The place is made first: a transfer in the multi handle is always in `running`.
                const auto place = running.try_emplace(transfer->easy).first;
                if (curl_multi_add_handle(multi, transfer->easy) == CURLM_OK) {
                    place->second = std::move(transfer);
                    return;
                }
                running.erase(place);
            }
        } catch (...) {
            log::failed("[Tolvane] starting an HTTP exchange");
        }
        HttpCompletion completion =
            std::move(transfer && transfer->completion ? transfer->completion : item.completion);
        transfer.reset();
        complete(completion, failed(HttpReply::Failure::other));
    }

    void finish(CURL* easy, CURLcode code) {
        auto it = running.find(easy);
        if (it == running.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, easy);
        HttpReply reply = std::move(transfer->reply);
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && reply.oversized)) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            reply.status = static_cast<int>(status);
            reply.failure = HttpReply::Failure::none;
        } else {
            reply = failed(code == CURLE_COULDNT_CONNECT      ? HttpReply::Failure::refused
                           : code == CURLE_OPERATION_TIMEDOUT ? HttpReply::Failure::timedOut
                                                              : HttpReply::Failure::other);
        }
        auto completion = std::move(transfer->completion);
        transfer.reset();
        complete(completion, std::move(reply));
    }

    void run() {
        if (!multi) {
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true)) {
                log::line(
                    "[Tolvane] the HTTP client cannot work (libcurl has no multi handle); "
                    "requests to the other programs fail.");
            }
        }
        // What the loop's own bookkeeping throws ends neither the worker nor an exchange: the
        // loop takes up again where it was, every exchange still held by a transfer or queued.
        for (;;) {
            try {
                loop();
                shutdown();
                return;
            } catch (...) {
                log::failed("[Tolvane] an HTTP client worker");
            }
        }
    }

    // Returns once the worker is stopped.
    void loop() {
        while (true) {
            std::deque<Pending> batch;
            {
                std::unique_lock lock(mutex);
                // Nothing on the wire and no wakeup from libcurl: wait here for an exchange,
                // where send() can wake the worker. Without a multi handle each exchange fails
                // at once, so this is the only wait.
                if (!wakes && running.empty()) {
                    changed.wait(lock, [this] { return stopping || !pending.empty(); });
                }
                if (stopping) return;
                batch.swap(pending);
            }
            for (auto& item : batch) start(std::move(item));
            if (!multi) continue;
            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE)
                    finish(message->easy_handle, message->data.result);
            }
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                if (!pending.empty()) continue;
            }
            // Until a transfer's socket or libcurl's next timer (which libcurl itself takes
            // as the limit), or until send() or stop() wakes the worker: an idle worker
            // sleeps without a deadline. One that libcurl cannot wake looks for new exchanges
            // between short waits while its transfers run.
            curl_multi_poll(multi, nullptr, 0,
                            wakes ? std::numeric_limits<int>::max() : unwakeableWaitMs, nullptr);
        }
    }

    // Ends what is running and what waits, each with its completion; completions that send
    // again while this runs are answered the same way.
    void shutdown() {
        // One at a time, so that a throw leaves every exchange not yet ended where the next
        // try finds it.
        while (!running.empty()) {
            auto first = running.begin();
            CURL* easy = first->first;
            std::unique_ptr<Transfer> transfer = std::move(first->second);
            running.erase(first);
            curl_multi_remove_handle(multi, easy);
            auto completion = std::move(transfer->completion);
            transfer.reset();
            complete(completion, failed(HttpReply::Failure::shutdown));
        }
        while (true) {
            std::deque<Pending> batch;
            {
                std::lock_guard lock(mutex);
                if (pending.empty()) {
                    finished = true;
                    return;
                }
                batch.swap(pending);
            }
            for (auto& item : batch)
                complete(item.completion, failed(HttpReply::Failure::shutdown));
        }
    }
};

std::shared_ptr<HttpClient> HttpClient::create() {
    return std::shared_ptr<HttpClient>(new HttpClient());
}

HttpClient::HttpClient() {
    globalInit();
    // Each worker drives its exchanges one transfer at a time; a few of them keep one busy
    // worker from holding up the rest.
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    try {
        for (unsigned i = 0; i < count; ++i) {
            auto worker = std::make_shared<Worker>();
            // The thread keeps its worker alive for as long as it runs.
            worker->thread = std::thread([worker] {
                pthread_setname_np(pthread_self(), "http-client");
                worker->run();
            });
            workers_.push_back(std::move(worker));
        }
    } catch (...) {
        for (auto& worker : workers_) worker->stop();
        for (auto& worker : workers_) worker->thread.join();
        throw;
    }
}

HttpClient::~HttpClient() {
    for (auto& worker : workers_) worker->stop();
    bool inCompletion = std::any_of(workers_.begin(), workers_.end(),
                                    [](const auto& worker) { return worker->onWorker(); });
    for (auto& worker : workers_) {
        if (inCompletion) {
            // The last reference went away inside a completion. That worker cannot join itself,
            // and joining the others could wait on a lock the completion holds: each loop ends
            // by itself, its worker kept alive by its thread.
            worker->thread.detach();
        } else {
            worker->thread.join();
        }
    }
}

void HttpClient::send(HttpExchange exchange, HttpCompletion completion) {
    // The first worker with the fewest exchanges: while there are few, they stay on the first
    // workers, whose easy handles are warm, and the others sleep.
    std::size_t n = workers_.size();
    std::size_t chosen = 0;
    int fewest = workers_[0]->load.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < n && fewest > 0; ++i) {
        int load = workers_[i]->load.load(std::memory_order_relaxed);
        if (load < fewest) {
            chosen = i;
            fewest = load;
        }
    }
    Worker::Pending item{std::move(exchange), std::move(completion)};
    // While the client shuts down, a worker whose loop has ended passes the exchange on; a
    // completion sending again finds at least its own worker still taking exchanges.
    for (std::size_t k = 0; k < n; ++k) {
        if (workers_[(chosen + k) % n]->enqueue(item)) return;
    }
    // Only reachable from a completion that outlived the client's loops.
    item.completion(Worker::failed(HttpReply::Failure::shutdown));
}

HttpTransport HttpClient::transport() {
    return [self = shared_from_this()](HttpExchange exchange, HttpCompletion completion) {
        self->send(std::move(exchange), std::move(completion));
    };
}

std::shared_ptr<HttpClient> HttpClient::shared() {
    // Never destroyed: exchanges may still be answered while the process exits.
    static auto* client = new std::shared_ptr<HttpClient>(create());
    return *client;
}

}  // namespace tolvane
