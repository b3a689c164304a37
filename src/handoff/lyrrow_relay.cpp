/*
 * Serves three page routes for reading aloud: the voice list, a line to speak, and a stop. Each
 * route first probes every configured voice server at once through probeAll. Its shared ProbeRound
 * collects the replies and calls back after the last one ends, and choose then picks the first
 * ready server in origin order. The voice list is answered from that choice alone; a line or a
 * stop is posted to the chosen server by forward, and forwardAnswer maps the reply. Pending work
 * holds the relay only through weak_from_this, which gives a usable pointer only when a shared_ptr
 * owns the relay.
 */
#include "handoff/lyrrow_relay.hpp"

#include <algorithm>
#include <mutex>

#include "core/text.hpp"
#include "handoff/handoff_caller.hpp"
#include "net/request_origin.hpp"

namespace tolvane {

namespace {

Answer error(int status, std::string message) {
    return {status, Json{{"error", std::move(message)}}};
}

// This is also the refusal bodyLimit gives for a speak body over maxSpeakBody.
Answer invalidSpeak() {
    return error(400, "Choose a saved voice and a line of 1 to 300 characters.");
}
Answer invalidStop() {
    return error(400, "The stop request is invalid.");
}

// Used with 503 when the chosen server gives no answer, and with 409 when no server is ready or
// the relay is gone. Both carry a code the page can test.
Answer closed(int status) {
    return {status, Json{{"error", FraymarkLyrrowRelay::closedMessage}, {"code", "lyrrow-closed"}}};
}

// With no ready server, the answer is still 200, with ready false and an empty list. Each voice
// name serves as both id and name.
Answer voicesAnswer(const std::optional<FraymarkLyrrowRelay::Probe>& chosen) {
    if (!chosen) return {200, Json{{"ready", false}, {"voices", Json::array()}}};
    Json voices = Json::array();
    for (const auto& name : chosen->voices) voices.push_back(Json{{"id", name}, {"name", name}});
    return {200, Json{{"ready", true},
                      {"configured", chosen->configured},
                      {"busy", chosen->busy},
                      {"playing", chosen->playing},
                      {"voices", std::move(voices)}}};
}

// The state one probeAll call shares between its queries' completions.
struct ProbeRound {
    std::mutex mutex;
    // There is one slot per origin, filled by index, so the results follow the order of origins_
    // rather than the order the replies arrive in.
    std::vector<std::optional<FraymarkLyrrowRelay::Probe>> slots;  // guarded by mutex
    // This counts down to zero; the completion that reaches zero is the one that calls done.
    std::size_t remaining;                                         // guarded by mutex
    FraymarkLyrrowRelay::ProbesDone done;
    ProbeRound(std::size_t count, FraymarkLyrrowRelay::ProbesDone d)
        : slots(count), remaining(count), done(std::move(d)) {}
};

}  // namespace

FraymarkLyrrowRelay::FraymarkLyrrowRelay(std::vector<std::string> origins, HttpTransport transport)
    : origins_(std::move(origins)),
      transport_(transport ? std::move(transport) : HttpClient::shared()->transport()) {}

bool FraymarkLyrrowRelay::handles(std::string_view path) const {
    return std::find(routes.begin(), routes.end(), path) != routes.end();
}

namespace {

// Only the game master's page: a GET for the voices, a JSON POST for the rest.
bool allowed(const Request& request, bool voices) {
    return voices ? request.method == "GET" && RequestOrigin::pageRequest(request.headers, false)
                  : handoff::pagePost(request);
}

}  // namespace

std::optional<BodyLimit> FraymarkLyrrowRelay::bodyLimit(const Request& head) const {
    if (!handles(head.path)) return std::nullopt;
    // routes[0] is the voice list and routes[1] is speak; any other path is stop, because handles
    // has already limited the path to these three.
    const bool voices = head.path == routes[0];
    // A refusal of the head, and the voice list, take no body.
    if (!handoff::ownHost(head) || voices || !allowed(head, voices)) return 0;
    if (head.path == routes[1]) return BodyLimit{maxSpeakBody, &invalidSpeak};
    return BodyLimit{maxStopBody, &invalidStop};
}

void FraymarkLyrrowRelay::handle(const Request& request, Completion done) {
    if (!handoff::ownHost(request)) return done(error(404, "Not found."));
    const bool voices = request.path == routes[0];
    if (!allowed(request, voices)) return done(error(403, "Use the Fraymark GM window."));

    if (voices) {
        // The answer needs nothing of the relay, so the round does not hold it.
        return probeAll([done = std::move(done)](std::vector<Probe> probes) {
            done(voicesAnswer(choose(probes)));
        });
    }

    std::string path;
    Json body;
    if (request.path == routes[1]) {
        auto input = speakInput(request.body);
        if (!input) return done(invalidSpeak());
        path = "/api/ostrel/read";
        // The page sends only the line and the voice name. The title is fixed, and the line goes
        // out trimmed.
        body = Json{{"title", title}, {"text", input->first}, {"voiceName", input->second}};
    } else {
        // Any small body will do: it is not read.
        if (request.body.size() > maxStopBody) return done(invalidStop());
        path = "/api/ostrel/stop";
        body = Json::object();
    }
    // The relay is held weakly across the probes. If it is gone when they end, or no server is
    // ready, the page gets 409 and nothing is forwarded.
    probeAll([weak = weak_from_this(), path = std::move(path), body = std::move(body),
              done = std::move(done)](std::vector<Probe> probes) mutable {
        auto self = weak.lock();
        auto chosen = choose(probes);
        if (!self || !chosen) return done(closed(409));
        self->forward(chosen->origin, path, body, std::move(done));
    });
}

// With no origins, done runs at once, on the caller's thread, with no probes.
void FraymarkLyrrowRelay::probeAll(ProbesDone done) const {
    if (origins_.empty()) return done({});
    // Every completion shares the round, so it lives until the last of them has run, in whatever
    // order they finish.
    auto round = std::make_shared<ProbeRound>(origins_.size(), std::move(done));
    for (std::size_t i = 0; i < origins_.size(); ++i) {
        HttpExchange exchange;
        exchange.method = "GET";
        exchange.url = origins_[i] + "/api/ostrel/voices";
        exchange.headers = {{"Accept", "application/json"}};
        exchange.deadline = timeout;
        exchange.bodyCap = maxVoiceReply;
        // Each completion captures its index and its own copy of the origin, so it needs nothing
        // from the relay.
        transport_(std::move(exchange), [round, i, origin = origins_[i]](HttpReply reply) {
            // Read outside the lock; only the slot and the count are shared.
            std::optional<Probe> found;
            // Only a whole 200 reply is read. A missing answer, any other status or an oversized
            // body leaves the slot empty.
            if (reply.answered() && reply.status == 200 && !reply.oversized)
                found = probe(origin, reply.body);
            std::vector<Probe> probes;
            {
                std::lock_guard lock(round->mutex);
                round->slots[i] = std::move(found);
                // Every completion except the last one returns here.
                if (--round->remaining > 0) return;
                // Empty slots are dropped, so the successful probes stay in origin order. For
                // example, origins A, B and C with only C answering give [C].
                for (auto& slot : round->slots) {
                    if (slot) probes.push_back(std::move(*slot));
                }
            }
            // Only the last completion gets here, after the lock is released.
            auto finish = std::move(round->done);
            finish(std::move(probes));
        });
    }
}

// A reply is unreadable when there is no body, it is over maxVoiceReply, it is not a non-empty
// JSON object, or it has no Boolean "ready". Anything else becomes a probe, even one that reports
// not ready.
std::optional<FraymarkLyrrowRelay::Probe> FraymarkLyrrowRelay::probe(
    std::string origin, std::optional<std::string_view> body) {
    if (!body || body->size() > maxVoiceReply) return std::nullopt;
    auto object = json::parseObject(*body);
    if (!object || object->empty()) return std::nullopt;
    auto ready = json::boolean(*object, "ready");
    if (!ready) return std::nullopt;

    Probe result;
    result.origin = std::move(origin);
    result.ready = *ready;
    // A list with anything but objects in it counts as no list at all.
    const Json* voices = json::member(*object, "voices");
    bool listed = voices && voices->is_array() &&
                  std::all_of(voices->begin(), voices->end(),
                              [](const Json& entry) { return entry.is_object(); });
    // Voices are read only from a ready server whose list is well formed; otherwise the list stays
    // empty.
    if (listed && result.ready) {
        std::size_t examined = 0;
        for (const auto& entry : *voices) {
            // At most maxVoices (200) entries are looked at, whether or not they are kept. With
            // 250 entries, entry 200 and every later one are never read.
            if (examined++ == maxVoices) break;
            auto name = json::string(entry, "name");
            // A name that fails plainText is dropped on its own, not the whole list.
            if (name && plainText(*name, maxVoiceName)) result.voices.push_back(std::move(*name));
        }
    }
    result.configured = json::boolean(*object, "configured").value_or(false);
    // busy is true when "busy" is true or, failing that, when "paused" is true. For example, busy
    // false with paused true gives true.
    result.busy = json::boolean(*object, "busy") == true
                      ? true
                      : json::boolean(*object, "paused").value_or(false);
    // The playing flag is read from the reply's "playback" key.
    result.playing = json::boolean(*object, "playback").value_or(false);
    return result;
}

// Probes arrive in origin order, so the first ready origin wins, however busy it is.
std::optional<FraymarkLyrrowRelay::Probe> FraymarkLyrrowRelay::choose(
    const std::vector<Probe>& probes) {
    for (const auto& probe : probes) {
        if (probe.ready) return probe;
    }
    return std::nullopt;
}

bool FraymarkLyrrowRelay::plainText(std::string_view text, std::size_t max) {
    // Trimming only decides whether the text is blank here; speakInput trims the line it keeps.
    if (text::trimSpaces(text).empty() || text::hasControlCharacter(text)) return false;
    // A text of at most `max` bytes has at most `max` characters: only longer ones are counted.
    return text.size() <= max || text::graphemeCount(text) <= max;
}

std::optional<std::pair<std::string, std::string>> FraymarkLyrrowRelay::speakInput(
    std::string_view body) {
    if (body.size() > maxSpeakBody) return std::nullopt;
    auto object = json::parseObject(body);
    // The object must have exactly two members, both of them text and voiceName; a third key, or a
    // missing one, fails.
    if (!object || object->size() != 2) return std::nullopt;
    auto line = json::string(*object, "text");
    auto voiceName = json::string(*object, "voiceName");
    if (!line || !voiceName || !plainText(*line, maxText) || !plainText(*voiceName, maxVoiceName))
        return std::nullopt;
    // The voice name is passed on untrimmed, as the voice list gave it.
    return std::pair{std::string(text::trimSpaces(*line)), std::move(*voiceName)};
}

void FraymarkLyrrowRelay::forward(const std::string& origin, std::string_view path,
                                  const Json& body, Completion done) const {
    HttpExchange exchange;
    exchange.method = "POST";
    exchange.url = origin + std::string(path);
    exchange.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    exchange.body = json::write(body);
    exchange.deadline = timeout;
    exchange.bodyCap = maxForwardReply;
    transport_(std::move(exchange),
               [done = std::move(done)](HttpReply reply) { done(forwardAnswer(reply)); });
}

// A 2xx counts only when "accepted" is exactly true. A failure keeps 400, 402, 403, 409, 413 or
// 503 as sent and turns any other status into 502, with the server's text cut to 300 characters.
Answer FraymarkLyrrowRelay::forwardAnswer(const HttpReply& reply) {
    // No reply at all is read as the voice server being closed.
    if (!reply.answered()) return closed(503);
    Json object = Json::object();
    if (!reply.oversized) {
        if (auto parsed = json::parseObject(reply.body)) object = std::move(*parsed);
    }
    if (reply.status >= 200 && reply.status <= 299) {
        if (json::boolean(object, "accepted") == true) return {200, Json{{"accepted", true}}};
        return error(502, "Lyrrow did not confirm the request. Try again.");
    }
    auto upstream = json::string(object, "error");
    std::string message = upstream ? text::graphemePrefix(*upstream, maxErrorText)
                                   : "Lyrrow could not speak this line. Try again.";
    switch (reply.status) {
        case 400:
        case 402:
        case 403:
        case 409:
        case 413:
        case 503:
            return error(reply.status, std::move(message));
        default:
            return error(502, std::move(message));
    }
}

}  // namespace tolvane
