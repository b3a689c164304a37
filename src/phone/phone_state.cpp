/*
 * Reads and writes the phone's saved state as JSON, and rekeys plain tokens to their SHA-256 hex
 * digests. `decode` parses one object and needs five members. It reads each into `PhoneState`
 * through small readers that refuse wrong types, and treats four maps as optional; any failure
 * gives nothing. `encode` writes the same members by hand through `Writer` in a fixed order and
 * leaves out absent optional maps. `convertPlainTokens` moves entries whose keys are not digests
 * onto digest keys and hashes owner fields, counting the work in `Conversion`.
 */
#include "phone/phone_state.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace tolvane {

namespace {

// ---- Reading ----------------------------------------------------------------------------

// A member with a value: missing and null both give nothing (which fails a required member
// and leaves an optional one absent).
const Json* present(const Json& object, const char* key) {
    // A missing key and a null value both end up as nullptr, so callers need only one check.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

bool readString(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get_ref<const std::string&>();
    return true;
}

// An integral number within 64 bits; a Boolean is not a number.
bool readInt(const Json& value, std::int64_t& out) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            // A signed integer fits as it stands; only the unsigned and float forms need range
            // checks.
            out = value.get<std::int64_t>();
            return true;
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // An unsigned value above INT64_MAX, such as 2^63, would wrap negative in the cast, so
            // it is refused.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            out = static_cast<std::int64_t>(u);
            return true;
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // 2^63 is exactly representable; everything below it converts without overflow.
            constexpr double limit = 9223372036854775808.0;
            // Only whole finite values in [-2^63, 2^63) pass: 3.0 gives 3, 3.5 fails, and 2^63
            // fails because the upper bound is exclusive, while -2^63 is exact and accepted.
            if (!std::isfinite(d) || std::trunc(d) != d || d < -limit || d >= limit) return false;
            out = static_cast<std::int64_t>(d);
            return true;
        }
        default:
            return false;
    }
}

bool readDouble(const Json& value, double& out) {
    // Integer members also count as numbers and are converted to double, so a very large integer
    // may round.
    if (!value.is_number()) return false;
    out = value.get<double>();
    return true;
}

bool readHP(const Json& value, PhoneHP& out) {
    if (!value.is_object()) return false;
    const Json* current = present(value, "current");
    const Json* max = present(value, "max");
    const Json* temp = present(value, "temp");
    // Short-circuiting checks every member's presence before reading any. A failed read may leave
    // `out` partly written, but `decode` then throws the whole state away.
    return current && max && temp && readInt(*current, out.current) && readInt(*max, out.max) &&
           readInt(*temp, out.temp);
}

bool readCharacter(const Json& value, PhoneCharacter& out) {
    if (!value.is_object()) return false;
    const Json* id = present(value, "id");
    const Json* name = present(value, "name");
    const Json* hp = present(value, "hp");
    const Json* revision = present(value, "revision");
    const Json* owner = present(value, "owner");
    return id && name && hp && revision && owner && readString(*id, out.id) &&
           readString(*name, out.name) && readHP(*hp, out.hp) && readInt(*revision, out.revision) &&
           readString(*owner, out.owner);
}

bool readChange(const Json& value, PhoneChange& out) {
    if (!value.is_object()) return false;
    const Json* operationId = present(value, "operationId");
    const Json* characterId = present(value, "characterId");
    const Json* hp = present(value, "hp");
    const Json* revision = present(value, "revision");
    return operationId && characterId && hp && revision &&
           readString(*operationId, out.operationId) && readString(*characterId, out.characterId) &&
           readHP(*hp, out.hp) && readInt(*revision, out.revision);
}

bool readChanges(const Json& value, std::vector<PhoneChange>& out) {
    if (!value.is_array()) return false;
    out.reserve(value.size());
    for (const auto& item : value) {
        // `emplace_back` appends a default change that `readChange` fills in; on failure the
        // partial entry is left behind, and the caller's false return discards it.
        if (!readChange(item, out.emplace_back())) return false;
    }
    return true;
}

bool readJob(const Json& value, PhoneGenerationJob& out) {
    if (!value.is_object()) return false;
    const Json* owner = present(value, "owner");
    const Json* characterId = present(value, "characterId");
    const Json* createdAt = present(value, "createdAt");
    return owner && characterId && createdAt && readString(*owner, out.owner) &&
           readString(*characterId, out.characterId) && readDouble(*createdAt, out.createdAt);
}

template <class T, class Read>
bool readMap(const Json& value, std::map<std::string, T>& out, Read read) {
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // A fresh item for each entry, so no field carries over from the previous one.
        T item{};
        if (!read(it.value(), item)) return false;
        // The end hint is cheap when keys come in sorted order; `emplace_hint` still places any
        // key correctly, and a key already present is not replaced.
        out.emplace_hint(out.end(), it.key(), std::move(item));
    }
    return true;
}

template <class T, class Read>
bool readOptionalMap(const Json& object, const char* key,
                     std::optional<std::map<std::string, T>>& out, Read read) {
    const Json* value = present(object, key);
    // Absent or null is not an error and leaves `out` as it was.
    if (!value) return true;
    // The map is engaged before reading, so a present but empty object gives an empty map rather
    // than nothing, and `encode` writes it back as {}.
    out.emplace();
    return readMap(*value, *out, read);
}

// ---- Writing ----------------------------------------------------------------------------

struct Writer {
    std::string out;

    // Bytes that JSON text cannot hold as they are: controls, the quote and the backslash.
    static constexpr std::array<bool, 256> escaped = [] {
        std::array<bool, 256> table{};
        // Marks bytes 0x00–0x1f; bytes from 0x80 up are not marked, so UTF-8 sequences are copied
        // through unchanged.
        for (int c = 0; c < 0x20; ++c) table[c] = true;
        table['"'] = table['\\'] = true;
        return table;
    }();

    // Text written as it stands: punctuation and the record's own keys.
    void raw(std::string_view text) { out.append(text.data(), text.size()); }

    void escape(unsigned char c) {
        switch (c) {
            case '"':
                raw("\\\"");
                break;
            case '\\':
                raw("\\\\");
                break;
            case '\n':
                raw("\\n");
                break;
            case '\r':
                raw("\\r");
                break;
            case '\t':
                raw("\\t");
                break;
            default: {
                static constexpr char digits[] = "0123456789abcdef";
                const char text[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
                out.append(text, sizeof text);
            }
        }
    }

    void string(std::string_view s) {
        out += '"';
        const char* p = s.data();
        const char* const end = p + s.size();
        const char* run = p;  // the start of what is still to be copied as it stands
        while (p < end) {
            // With eight or more bytes left, a whole word is skipped when
            // `JsonWriter::wordHoldsEscape` returns false; `memcpy` reads it without an alignment
            // requirement.
            if (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                if (!JsonWriter::wordHoldsEscape(word)) {
                    p += 8;
                    continue;
                }
            }
            // Otherwise up to eight bytes are checked one by one; a tail shorter than eight bytes
            // always takes this path.
            for (const char* stop = std::min(p + 8, end); p < stop; ++p) {
                const auto c = static_cast<unsigned char>(*p);
                if (!escaped[c]) continue;
                // The pending unescaped run is flushed before the escape so output order holds.
                // For a"b, "a" is copied, \" is written, and "b" is left for the final append.
                out.append(run, p);
                escape(c);
                run = p + 1;
            }
        }
        out.append(run, end);
        out += '"';
    }

    void key(std::string_view k) {
        string(k);
        out += ':';
    }

    void integer(std::int64_t v) {
        // 24 bytes hold the longest int64 text, the 20 characters of -9223372036854775808.
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
        out.append(buffer, result.ptr);
    }

    // The shortest text that reads back as the same double.
    void number(double v) {
        char buffer[32];
        // `to_chars` with no format or precision gives the shortest round-trip form, for example
        // 0.1 as "0.1".
        auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
        out.append(buffer, result.ptr);
    }

    void hp(const PhoneHP& hp) {
        raw("{\"current\":");
        integer(hp.current);
        raw(",\"max\":");
        integer(hp.max);
        raw(",\"temp\":");
        integer(hp.temp);
        out += '}';
    }

    template <class T, class Write>
    void map(const std::map<std::string, T>& items, Write write) {
        // Entries come out in the `std::map`'s sorted key order, separated by commas.
        out += '{';
        bool first = true;
        for (const auto& [k, v] : items) {
            if (!first) out += ',';
            first = false;
            key(k);
            write(v);
        }
        out += '}';
    }
};

// ---- Plain tokens -----------------------------------------------------------------------

bool isTokenDigest(std::string_view text) {
    // A SHA-256 hex digest is 64 lowercase hex characters; any other key, including an uppercase
    // digest, counts as a plain token.
    return text.size() == 64 && text::allLowerHex(text);
}

// Moves the entries under plain tokens to their digests. `merge(kept, other)` decides what
// happens when the digest already has an entry: the entry in digest form is `kept`.
template <class T, class Merge>
void rekey(std::map<std::string, T>& items, PhoneState::Conversion& conversion, Merge merge) {
    // Plain entries are first moved out and erased, so the map is not changed while the first loop
    // walks it.
    std::vector<std::pair<std::string, T>> plain;
    for (auto it = items.begin(); it != items.end();) {
        if (isTokenDigest(it->first)) {
            ++it;
            continue;
        }
        plain.emplace_back(it->first, std::move(it->second));
        // `erase` returns the next iterator, which keeps the loop valid.
        it = items.erase(it);
    }
    for (auto& [token, value] : plain) {
        ++conversion.replaced;
        // `try_emplace` leaves `value` unmoved when the key already exists, so `merge` gets the
        // plain entry intact.
        auto [it, inserted] = items.try_emplace(crypto::sha256Hex(token), std::move(value));
        if (!inserted) {
            ++conversion.collisions;
            // If token "abc" and its digest are both present, the digest's entry is `kept`, and
            // `merge` decides what happens to the entry that came from "abc".
            merge(it->second, value);
        }
    }
}

template <class T>
void keepDigestEntry(T&, T&) {}

}  // namespace

std::optional<PhoneState> PhoneState::decode(std::string_view bytes) {
    auto document = json::parseObject(bytes);
    if (!document) return std::nullopt;
    const Json& root = *document;
    PhoneState state;

    const Json* code = present(root, "pairingCode");
    const Json* tokens = present(root, "tokens");
    const Json* characters = present(root, "characters");
    const Json* changes = present(root, "changes");
    const Json* processed = present(root, "processedOperations");
    // These five members are required; a missing or null one rejects the whole state.
    if (!code || !tokens || !characters || !changes || !processed) return std::nullopt;
    if (!readString(*code, state.pairingCode)) return std::nullopt;
    if (!readMap(*tokens, state.tokens, readString)) return std::nullopt;
    if (!readMap(*characters, state.characters, readCharacter)) return std::nullopt;
    if (!readMap(*changes, state.changes, readChanges)) return std::nullopt;
    if (!processed->is_array()) return std::nullopt;
    state.processedOperations.reserve(processed->size());
    for (const auto& item : *processed) {
        // Every element must be a string; duplicates are kept as given.
        if (!readString(item, state.processedOperations.emplace_back())) return std::nullopt;
    }

    // The four optional maps are read last. Each may be absent, but one that is present must be an
    // object whose values all read correctly.
    if (!readOptionalMap(root, "generationJobs", state.generationJobs, readJob) ||
        !readOptionalMap(root, "generationEpochs", state.generationEpochs, readInt) ||
        !readOptionalMap(root, "checkIns", state.checkIns, readDouble) ||
        !readOptionalMap(root, "pairedAt", state.pairedAt, readDouble)) {
        return std::nullopt;
    }
    return state;
}

std::string PhoneState::encode() const {
    Writer w;
    // Room for a typical file at once: growing the buffer copies everything written so far.
    std::size_t queued = 0;
    for (const auto& [digest, list] : changes) queued += list.size();
    const auto entries = [](const auto& map) { return map ? map->size() : 0; };
    // The per-entry sizes are estimates; a wrong guess only changes capacity, never the output.
    w.out.reserve(4096 + tokens.size() * 128 + characters.size() * 256 + queued * 160 +
                  processedOperations.size() * 48 + entries(generationJobs) * 192 +
                  (entries(generationEpochs) + entries(checkIns) + entries(pairedAt)) * 112);
    // Members go out in a fixed order. `processedOperations` is always written, so each optional
    // map that follows can safely start with a comma.
    w.out += '{';
    w.raw("\"pairingCode\":");
    w.string(pairingCode);
    w.out += ',';
    w.raw("\"tokens\":");
    w.map(tokens, [&](const std::string& name) { w.string(name); });
    w.out += ',';
    w.raw("\"characters\":");
    w.map(characters, [&](const PhoneCharacter& c) {
        w.raw("{\"id\":");
        w.string(c.id);
        w.raw(",\"name\":");
        w.string(c.name);
        w.raw(",\"hp\":");
        w.hp(c.hp);
        w.raw(",\"revision\":");
        w.integer(c.revision);
        w.raw(",\"owner\":");
        w.string(c.owner);
        w.out += '}';
    });
    w.out += ',';
    w.raw("\"changes\":");
    w.map(changes, [&](const std::vector<PhoneChange>& list) {
        w.out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) w.out += ',';
            const auto& change = list[i];
            w.raw("{\"operationId\":");
            w.string(change.operationId);
            w.raw(",\"characterId\":");
            w.string(change.characterId);
            w.raw(",\"hp\":");
            w.hp(change.hp);
            w.raw(",\"revision\":");
            w.integer(change.revision);
            w.out += '}';
        }
        w.out += ']';
    });
    w.out += ',';
    w.raw("\"processedOperations\":");
    w.out += '[';
    for (std::size_t i = 0; i < processedOperations.size(); ++i) {
        if (i > 0) w.out += ',';
        w.string(processedOperations[i]);
    }
    w.out += ']';
    if (generationJobs) {
        w.out += ',';
        w.raw("\"generationJobs\":");
        w.map(*generationJobs, [&](const PhoneGenerationJob& job) {
            w.raw("{\"owner\":");
            w.string(job.owner);
            w.raw(",\"characterId\":");
            w.string(job.characterId);
            w.raw(",\"createdAt\":");
            w.number(job.createdAt);
            w.out += '}';
        });
    }
    if (generationEpochs) {
        w.out += ',';
        w.raw("\"generationEpochs\":");
        w.map(*generationEpochs, [&](std::int64_t epoch) { w.integer(epoch); });
    }
    if (checkIns) {
        w.out += ',';
        w.raw("\"checkIns\":");
        w.map(*checkIns, [&](double time) { w.number(time); });
    }
    if (pairedAt) {
        w.out += ',';
        w.raw("\"pairedAt\":");
        w.map(*pairedAt, [&](double time) { w.number(time); });
    }
    w.out += '}';
    // Moving the buffer out avoids copying the finished text.
    return std::move(w.out);
}

PhoneState::Conversion PhoneState::convertPlainTokens() {
    Conversion conversion;
    // For tokens, the entry already under the digest wins.
    rekey(tokens, conversion, keepDigestEntry<std::string>);
    // For changes, queued changes from the plain token are appended after the digest's own list,
    // so none are lost.
    rekey(changes, conversion, [](std::vector<PhoneChange>& kept, std::vector<PhoneChange>& other) {
        kept.insert(kept.end(), std::make_move_iterator(other.begin()),
                    std::make_move_iterator(other.end()));
    });
    if (checkIns) rekey(*checkIns, conversion, keepDigestEntry<double>);
    if (pairedAt) rekey(*pairedAt, conversion, keepDigestEntry<double>);
    // Owners are values, not keys, so hashing them in place can never collide; a digest owner is
    // left as it is.
    for (auto& [id, character] : characters) {
        if (isTokenDigest(character.owner)) continue;
        character.owner = crypto::sha256Hex(character.owner);
        ++conversion.replaced;
    }
    if (generationJobs) {
        for (auto& [id, job] : *generationJobs) {
            if (isTokenDigest(job.owner)) continue;
            job.owner = crypto::sha256Hex(job.owner);
            ++conversion.replaced;
        }
    }
    if (generationEpochs) {
        // Keys are "<token>:<character id>"; only the part before the first colon is a token.
        std::vector<std::pair<std::string, std::int64_t>> plain;
        for (auto it = generationEpochs->begin(); it != generationEpochs->end();) {
            std::string_view key = it->first;
            // When there is no colon, `find` returns npos and `substr(0, npos)` is the whole key,
            // so such a key is checked as a token in full.
            if (isTokenDigest(key.substr(0, key.find(':')))) {
                ++it;
                continue;
            }
            plain.emplace_back(it->first, it->second);
            it = generationEpochs->erase(it);
        }
        for (auto& [key, epoch] : plain) {
            ++conversion.replaced;
            std::size_t colon = key.find(':');
            // The token part alone is hashed and the rest is kept: "tok:c1" becomes
            // sha256Hex("tok") + ":c1".
            std::string converted = crypto::sha256Hex(std::string_view(key).substr(0, colon));
            if (colon != std::string::npos) converted += key.substr(colon);
            // On a collision the epoch already under the digest key stays and the plain one is
            // dropped.
            if (!generationEpochs->try_emplace(std::move(converted), epoch).second)
                ++conversion.collisions;
        }
    }
    return conversion;
}

}  // namespace tolvane
