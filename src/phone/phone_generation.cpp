// The portrait relay: phones ask the character and portrait application, which listens only on
// this computer's loopback, through the program. Each request is checked against the session
// before it leaves and again when its answer comes back, because the phone may have stopped
// sharing the character (or been unpaired) meanwhile.
#include <algorithm>

#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "phone/phone_session_host.hpp"

namespace tolvane {

namespace {

constexpr std::string_view statusPath = "/mobile/generation/status";
// Taken from the class constant, so the start checks here agree with other code that uses
// PhoneSessionHost::generationStartPath.
constexpr std::string_view startPath = PhoneSessionHost::generationStartPath;
constexpr std::string_view jobPath = "/mobile/generation/job";
constexpr std::string_view cancelPath = "/mobile/generation/cancel";

Json error(std::string_view message) {
    return Json{{"error", message}};
}

// A control character would end the header line it is sent in.
bool headerSafe(std::string_view text) {
    // Only bytes below 0x20 and DEL fail; bytes from 0x80 up pass, so UTF-8 text is accepted.
    return std::none_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A status request still gets 200, with ready false and a message for the phone to show; the other
// operations get 503.
void noToken(const std::string& operation, const PhoneSessionHost::GenerationCompletion& done) {
    if (operation == "status") {
        return done(200, Json{{"host", "unavailable"},
                              {"ostrel", "unknown"},
                              {"key", "unknown"},
                              {"ready", false},
                              {"message",
                               "Open Tolvane Dravell on the GM computer to connect to Ostrel."}});
    }
    done(503, error("Open Tolvane Dravell on the GM computer to continue."));
}

// Here the token was obtained, so the host is reported ready and only Ostrel is reported
// unavailable.
void noAnswer(const std::string& operation, const PhoneSessionHost::GenerationCompletion& done) {
    if (operation == "status") {
        return done(200,
                    Json{{"host", "ready"},
                         {"ostrel", "unavailable"},
                         {"key", "unknown"},
                         {"ready", false},
                         {"message",
                          "Ostrel is unavailable. Open Ostrel and Dravell on the GM computer."}});
    }
    done(503, error("Dravell or Ostrel is unavailable. Open both apps on the GM computer and try "
                    "again."));
}

}  // namespace

// What a relayed request remembers until its answer has been handled.
struct PhoneSessionHost::Relay {
    std::string operation;
    std::optional<std::string> characterId;
    std::string token;  // as the phone presented it
    // SHA-256 hex of the token; it is what state_.tokens and the character and job owners are
    // compared against.
    std::string digest;
    // The sharing epoch read when the request was checked; checkAnswer compares it with the
    // current epoch before it records a started job.
    std::int64_t epoch = 0;
    // The parsed request; checkAnswer reads the jobId from it again for job and cancel answers.
    Json body;
    GenerationCompletion completion;
    // Weak, so a pending exchange does not keep the host alive; finishRelay answers 503 when the
    // host is gone.
    std::weak_ptr<PhoneSessionHost> host;
};

Answer PhoneSessionHost::startRefused() {
    return {403, error("Share this character with Fraymark before generating its portrait.")};
}

bool PhoneSessionHost::handlesGeneration(std::string_view path) {
    return path == statusPath || path == startPath || path == jobPath || path == cancelPath;
}

// Only the four generation paths are relayed; every other request goes to respond. The
// two-argument completion is adapted back into an Answer.
void PhoneSessionHost::handle(const Request& request, Completion done) {
    if (!handlesGeneration(request.path)) return respond(request, done);
    handleGeneration(request.method, request.path, request.headers, request.body,
                     [done = std::move(done)](int status, Json value) {
                         done(Answer{status, std::move(value)});
                     });
}

// Parses the body, authenticates the bearer token, and takes one locked snapshot of the session.
// It then picks the operation and relays it to Dravell, with ownerId set to the phone's raw token.
void PhoneSessionHost::handleGeneration(const std::string& method, const std::string& path,
                                        const Headers& headers, std::string_view body,
                                        GenerationCompletion completion) {
    auto refuse = [&](int status, std::string_view message) { completion(status, error(message)); };
    const bool start = path == startPath;
    // A body that is not a JSON object leaves this empty, so every field lookup fails and the
    // request is refused by the checks that follow.
    Json parsed = Json::object();
    // A start body over the limit is refused whatever it holds.
    if (!start || body.size() <= startBodyLimit) {
        if (auto object = json::parseObject(body)) parsed = std::move(*object);
    }
    auto token = bearerToken(headers);
    if (!token) return refuse(401, "Pair this phone with Fraymark before generating a portrait.");
    const std::string digest = crypto::sha256Hex(*token);
    const auto characterId = json::string(parsed, "characterId");
    const auto jobId = json::string(parsed, "jobId");
    const Json* profile = json::member(parsed, "profile");
    auto operationId = json::string(parsed, "operationId");
    // Read strictly: a revision no phone could hold (1e300, 2.5, "2", true) is refused.
    auto expectedRevision = json::integer(parsed, "expectedRevision");
    // profile must be an object. direction is optional and is not part of this check.
    const bool startWellFormed = method == "POST" && start && body.size() <= startBodyLimit &&
                                 characterId && operationId && expectedRevision && profile &&
                                 profile->is_object();

    bool paired = false;
    bool ownsCharacter = false;
    bool ownsJob = false;
    std::int64_t epoch = 0;
    bool readable = true;
    bool due = false;
    {
        // All session reads happen under one lock, so pairing, ownership, epoch and job ownership
        // come from the same state.
        std::lock_guard lock(mutex_);
        // The state is loaded at most once; if loading fails, readable is false and the request
        // gets the unreadable answer.
        readable = loaded_ || loadLocked();
        due = writeDueLocked();
        paired = state_.tokens.count(digest) > 0;
        if (characterId) {
            ownsCharacter = ownedLocked(digest, *characterId);
            epoch = epochLocked(digest, *characterId);
        }
        // From here until its answer, the start's epoch must stay as read.
        if (startWellFormed && paired && ownsCharacter)
            ++startsInFlight_[epochKey(digest, *characterId)];
        // A job counts as the phone's own only when both its owner and its character match the
        // request.
        if (characterId && jobId && state_.generationJobs) {
            auto job = state_.generationJobs->find(*jobId);
            ownsJob = job != state_.generationJobs->end() && job->second.owner == digest &&
                      job->second.characterId == *characterId;
        }
    }
    // A file just read that held plain tokens is written at once.
    if (due) postWrite();
    if (!readable) {
        const Answer refused = unreadable();
        return completion(refused.status, refused.body);
    }
    if (!paired) {
        return refuse(401,
                      "This Fraymark connection was removed. Pair this phone again to continue.");
    }

    // Dravell gets the token as the phone presented it, not the digest.
    Json input{{"ownerId", *token}};
    std::string operation;
    if (method == "POST" && path == statusPath) {
        // ownsCharacter can be true only when characterId was given, so the dereferences below
        // have a value.
        if (!ownsCharacter) {
            return refuse(403,
                          "Share this character with Fraymark before checking portrait readiness.");
        }
        input["characterId"] = *characterId;
        operation = "status";
    } else if (method == "POST" && start) {
        if (!startWellFormed || !ownsCharacter) {
            auto refused = startRefused();
            return completion(refused.status, std::move(refused.body));
        }
        input["characterId"] = *characterId;
        input["operationId"] = *operationId;
        input["expectedRevision"] = *expectedRevision;
        input["profile"] = *profile;
        // direction is passed on exactly as sent, with any JSON type.
        if (auto direction = parsed.find("direction"); direction != parsed.end()) {
            input["direction"] = *direction;
        }
        operation = "start";
    } else if (method == "POST" && (path == jobPath || path == cancelPath)) {
        if (!ownsJob || !ownsCharacter) {
            return refuse(404, "Portrait job not found for this paired character.");
        }
        input["characterId"] = *characterId;
        input["jobId"] = *jobId;
        operation = path == jobPath ? "job" : "cancel";
    } else {
        // Any method other than POST, or an unknown path, ends here.
        return refuse(404, "Not found.");
    }

    // Held by a shared_ptr that the callback captures, so the relay lives until its answer is
    // handled.
    auto relay =
        std::make_shared<Relay>(Relay{operation, characterId, *token, digest, epoch,
                                      std::move(parsed), std::move(completion), weak_from_this()});
    dravellGeneration(operation, std::move(input), [relay](int status, Json value) {
        finishRelay(*relay, status, std::move(value));
    });
}

void PhoneSessionHost::finishRelay(const Relay& relay, int status, Json value) {
    auto host = relay.host.lock();
    if (!host) return relay.completion(503, error("Fraymark is shutting down."));
    host->checkAnswer(relay, status, std::move(value));
}

// For a start, checks the job id that came back and checks pairing, ownership and epoch again. For
// job and cancel, checks job ownership again. A status answer passes straight through.
void PhoneSessionHost::checkAnswer(const Relay& relay, int status, Json value) {
    const std::string& d = relay.digest;
    const GenerationCompletion& done = relay.completion;
    if (relay.operation == "start" && relay.characterId) {
        const std::string& characterId = *relay.characterId;
        std::optional<std::pair<int, Json>> refusal;
        bool recorded = false;
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            // A start answer outside 2xx is passed through unchanged, but it still ends the
            // in-flight count below.
            if (status >= 200 && status <= 299) {
                const Json* jobId = json::member(value, "jobId");
                if (!jobId || !jobId->is_string()) {
                    refusal = {502, error("Dravell returned an invalid portrait job response.")};
                } else if (!state_.tokens.count(d) || !ownedLocked(d, characterId) ||
                           epochLocked(d, characterId) != relay.epoch) {
                    // The epoch moves when the phone stops sharing, so a share ended and begun
                    // again meanwhile is another sharing.
                    refusal = {403, error("This character is no longer shared with Fraymark.")};
                } else {
                    // The phone learns the job once it is on disk.
                    const auto saved = recordJobLocked(jobId->get<std::string>(), d, characterId);
                    // `saved`, returned by save(true), ties this answer to that write; the answer
                    // is sent only when held_ reports whether the job reached the file.
                    held_.push_back({saved, [done, status, value](bool inFile) {
                                         if (inFile) return done(status, value);
                                         const Answer refused = notSaved();
                                         done(refused.status, refused.body);
                                     }});
                    recorded = true;
                }
            }
            // This runs for every start answer, whether recorded, refused or failed, so it
            // balances the increment made in handleGeneration.
            startEndedLocked(d, characterId);
            due = writeDueLocked();
        }
        if (due) postWrite();
        if (refusal) return done(refusal->first, std::move(refusal->second));
        // A recorded answer is not sent here; the held_ callback delivers it once the write
        // finishes.
        if (!recorded) done(status, std::move(value));
        return;
    }
    if (relay.operation == "job" || relay.operation == "cancel") {
        auto jobId = json::string(relay.body, "jobId");
        bool allowed = false;
        {
            std::lock_guard lock(mutex_);
            allowed = state_.tokens.count(d) && relay.characterId &&
                      ownedLocked(d, *relay.characterId) && jobId && state_.generationJobs;
            if (allowed) {
                auto job = state_.generationJobs->find(*jobId);
                // Only the job's owner is checked again here; its character is not compared.
                allowed = job != state_.generationJobs->end() && job->second.owner == d;
            }
        }
        if (!allowed) return done(404, error("Portrait job access was revoked."));
    }
    done(status, std::move(value));
}

bool PhoneSessionHost::ownedLocked(const std::string& digest,
                                   const std::string& characterId) const {
    auto character = state_.characters.find(characterId);
    return character != state_.characters.end() && character->second.owner == digest;
}

// For example, digest "ab12" and character "c3" give the key "ab12:c3".
std::string PhoneSessionHost::epochKey(const std::string& digest, const std::string& characterId) {
    return digest + ":" + characterId;
}

std::int64_t PhoneSessionHost::epochLocked(const std::string& digest,
                                           const std::string& characterId) const {
    // A missing map or a missing key both read as epoch 0.
    if (!state_.generationEpochs) return 0;
    auto epoch = state_.generationEpochs->find(epochKey(digest, characterId));
    return epoch == state_.generationEpochs->end() ? 0 : epoch->second;
}

// With two starts in flight the count goes from 2 to 1 and the epoch stays; the second answer
// erases both the count and the stored epoch.
void PhoneSessionHost::startEndedLocked(const std::string& digest, const std::string& characterId) {
    const std::string key = epochKey(digest, characterId);
    auto inFlight = startsInFlight_.find(key);
    // A key with no count is left alone.
    if (inFlight == startsInFlight_.end() || --inFlight->second > 0) return;
    startsInFlight_.erase(inFlight);
    // No answer is left to compare with it: the next write leaves it out.
    if (state_.generationEpochs) state_.generationEpochs->erase(key);
}

// Times are seconds, as a double, taken from now_() in milliseconds. Jobs older than the retention
// period are dropped first. If more than jobsKeptBeforeAdding are still left, the oldest by
// createdAt go until exactly that many remain, and then the new job is added.
std::uint64_t PhoneSessionHost::recordJobLocked(const std::string& jobId, const std::string& digest,
                                                const std::string& characterId) {
    const double now = static_cast<double>(now_()) / 1000.0;
    if (!state_.generationJobs) state_.generationJobs.emplace();
    auto& jobs = *state_.generationJobs;
    std::erase_if(jobs, [&](const auto& entry) {
        return entry.second.createdAt < now - jobRetentionSeconds;
    });
    if (jobs.size() > jobsKeptBeforeAdding) {
        std::vector<std::map<std::string, PhoneGenerationJob>::iterator> oldest;
        for (auto it = jobs.begin(); it != jobs.end(); ++it) oldest.push_back(it);
        // stable_sort keeps map order for equal times, so ties are dropped in byte order of the
        // job ids.
        std::stable_sort(oldest.begin(), oldest.end(),
                         [](auto a, auto b) { return a->second.createdAt < b->second.createdAt; });
        const std::size_t surplus = jobs.size() - jobsKeptBeforeAdding;
        for (std::size_t i = 0; i < surplus; ++i) jobs.erase(oldest[i]);
    }
    // A job id that is already present is overwritten.
    jobs[jobId] = PhoneGenerationJob{digest, characterId, now};
    return save(true);
}

// Accepts only a 200 reply that is complete and within size, whose service matches dravellService,
// and whose token has no control bytes and holds 32 to 256 graphemes.
std::optional<std::string> PhoneSessionHost::tokenFrom(const HttpReply& reply) {
    if (!reply.answered() || reply.status != 200 || reply.oversized ||
        reply.body.size() > tokenReplyLimit) {
        return std::nullopt;
    }
    auto body = json::parseObject(reply.body);
    if (!body || json::string(*body, "service") != dravellService) return std::nullopt;
    auto token = json::string(*body, "token");
    if (!token || !headerSafe(*token)) return std::nullopt;
    const std::size_t length = text::graphemeCount(*token);
    if (length < 32 || length > 256) return std::nullopt;
    return token;
}

// Any status is passed on with the body, as long as the body parses as JSON; a missing, oversized
// or unparsable reply gives nullopt.
std::optional<std::pair<int, Json>> PhoneSessionHost::relayAnswer(const HttpReply& reply) {
    if (!reply.answered() || reply.oversized || reply.body.size() > relayReplyLimit) {
        return std::nullopt;
    }
    auto value = json::parse(reply.body);
    if (!value) return std::nullopt;
    return std::pair<int, Json>{reply.status, std::move(*value)};
}

HttpTransport PhoneSessionHost::transport() const {
    // A transport set on the host is used in place of the shared client's.
    return transport_ ? transport_ : HttpClient::shared()->transport();
}

// Every relay first asks Dravell for a fresh token; none is kept between requests.
void PhoneSessionHost::dravellToken(std::function<void(std::optional<std::string>)> completion) {
    HttpExchange exchange;
    exchange.method = "GET";
    exchange.url = dravellOrigin_ + "/api/characters/status";
    exchange.headers = {{"Origin", std::string(relayOrigin)}};
    exchange.deadline = tokenDeadline_;
    exchange.bodyCap = tokenReplyLimit;
    transport()(std::move(exchange), [completion = std::move(completion)](HttpReply reply) {
        completion(tokenFrom(reply));
    });
}

void PhoneSessionHost::dravellGeneration(const std::string& operation, Json input,
                                         GenerationCompletion completion) {
    // Everything the exchanges need is copied: they may outlive the host.
    HttpExchange relay;
    relay.method = "POST";
    relay.url = dravellOrigin_ + "/api/generation/" + operation;
    relay.body = json::write(input);
    // A job query gets its own deadline; the other operations share relayDeadline_.
    relay.deadline = operation == "job" ? jobDeadline_ : relayDeadline_;
    relay.bodyCap = relayReplyLimit;
    dravellToken([transport = transport(), relay = std::move(relay), operation,
                  completion = std::move(completion)](std::optional<std::string> token) mutable {
        // Without a token the relay itself is never sent.
        if (!token) return noToken(operation, completion);
        relay.headers = {{"Content-Type", "application/json"},
                         {"Origin", std::string(relayOrigin)},
                         {"X-Dunmarrow-Token", *token}};
        transport(std::move(relay), [operation, completion](HttpReply reply) {
            auto real = relayAnswer(reply);
            // A readiness answer from a failing server says no more than no answer would.
            if (!real || (operation == "status" && real->first >= 500)) {
                return noAnswer(operation, completion);
            }
            completion(real->first, std::move(real->second));
        });
    });
}

}  // namespace tolvane
