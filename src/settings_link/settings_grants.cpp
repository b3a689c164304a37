/*
 * Keeps the pairing between Settings and the program. startPairing holds one pending code in
 * memory for one installation, and exchange trades a matching, unexpired code for a token whose
 * SHA-256 digest it writes to the grant file through saveLocked. authorize, revoke and current
 * read that file again on every call through loadLocked, which deletes a file that holds no valid
 * grant. Each public method holds the one lock for its whole run, so the pending code and the file
 * always change together.
 */
#include "settings_link/settings_grants.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/iso8601.hpp"
#include "core/json.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace tolvane {

namespace {

// A grant file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t fileLimit = 64 * 1024;

// The 32 hexadecimal digits of a random UUID in upper case, as codes and tokens are made of.
std::string randomDigits() {
    // Builds the digits from a fresh lower-case UUID; a UUID has 32 hexadecimal digits and four
    // hyphens, so 32 characters remain.
    std::string digits;
    for (char c : uuid::randomLower()) {
        // Only the letters a to f need raising; digits pass as they are and hyphens are dropped,
        // so "9f-0a" would give "9F0A".
        if (c >= 'a' && c <= 'f') {
            digits += static_cast<char>(c - 'a' + 'A');
        } else if (c != '-') {
            digits += c;
        }
    }
    return digits;
}

}  // namespace

// Kept in sorted order; automatic pairing compares it as a set, while the adapter routes search it
// for the operation named in the path.
const std::vector<std::string>& FraymarkSettingsGrants::operations() {
    static const std::vector<std::string> list{"inspect", "reset-commit", "reset-preview",
                                               "status"};
    return list;
}

std::filesystem::path FraymarkSettingsGrants::defaultFolder() {
    return files::supportFolder();
}

// now_ gives milliseconds since 1970; pairing expiry and the expiry check of a stored grant both
// read it.
FraymarkSettingsGrants::FraymarkSettingsGrants(std::filesystem::path folder, WallClock now)
    : folder_(std::move(folder)), now_(std::move(now)) {
    // A write cut short by a crash leaves its temporary file, which holds a token digest.
    files::removeStaleTemporaries(file());
}

FraymarkSettingsGrants::Pairing FraymarkSettingsGrants::startPairing(
    const std::string& installation) {
    // A new pairing replaces the installation and the code together, so only the code from the
    // latest call can be exchanged.
    std::lock_guard guard(lock_);
    pendingInstallation_ = installation;
    pairingCode_ = "tsp1." + randomDigits() + randomDigits();
    // The code lasts pairingMs, 300000 ms: a pairing started at 1000 ms expires at 301000 ms. The
    // sum is clamped rather than allowed to overflow.
    pairingExpires_ = saturatingAdd(now_(), pairingMs);
    return {pairingCode_, pairingExpires_};
}

FraymarkGrantExchange FraymarkSettingsGrants::exchange(const std::string& installation,
                                                       const std::string& code) {
    std::lock_guard guard(lock_);
    FraymarkGrantExchange result;
    const std::int64_t now = now_();
    // Refused unless a code is pending, both installation and code match, and now is still before
    // expiry; with the expiry of 301000 ms, an exchange at 301000 ms is already refused.
    if (pairingCode_.empty() || !crypto::constantTimeEquals(installation, pendingInstallation_) ||
        !crypto::constantTimeEquals(code, pairingCode_) || now >= pairingExpires_) {
        return result;
    }
    // The token itself exists only in this call and its result; only its digest reaches the file.
    std::string token = "tst1." + randomDigits() + randomDigits();
    FraymarkSettingsGrant grant;
    grant.settingsInstallationId = installation;
    grant.grantId = uuid::randomLower();
    grant.tokenHash = crypto::sha256Hex(token);
    grant.operations = operations();
    // The grant's times are whole seconds: 5500 ms becomes issuedAt 5, and expiresAt is then 5 +
    // 7776000.
    grant.issuedAt = iso8601::floorSeconds(now);
    grant.expiresAt = saturatingAdd(grant.issuedAt, lifetime);
    // The file is written before the pending code is cleared, so a failed write spends nothing.
    if (!saveLocked(grant)) {
        // The code stays usable until it expires, so that Settings may try again.
        result.outcome = FraymarkGrantExchange::Outcome::storageFailed;
        return result;
    }
    // Cleared only once the grant is saved, so each code yields at most one token, and a second
    // exchange with it is refused.
    pairingCode_.clear();
    pendingInstallation_.clear();
    result.outcome = FraymarkGrantExchange::Outcome::granted;
    result.token = std::move(token);
    result.grantId = grant.grantId;
    result.installation = installation;
    result.operations = grant.operations;
    result.expiresAt = grant.expiresAt;
    return result;
}

bool FraymarkSettingsGrants::authorize(std::string_view installation,
                                       std::optional<std::string_view> authorization) {
    std::lock_guard guard(lock_);
    // The file is read on every call, so a grant that has expired or been revoked stops
    // authorizing at once; with no valid grant every token is refused.
    auto grant = loadLocked();
    if (!grant) return false;
    constexpr std::string_view scheme = "Bearer ";
    // Only a header that begins with exactly "Bearer ", in that case, counts; everything after
    // those seven characters is taken as the token.
    if (!authorization || !text::startsWith(*authorization, scheme)) return false;
    // The presented token is hashed and compared with the stored digest, since the file never
    // holds the token itself.
    const std::string tokenHash = crypto::sha256Hex(authorization->substr(scheme.size()));
    // Both comparisons run whatever the first one found.
    const bool sameInstallation =
        crypto::constantTimeEquals(installation, grant->settingsInstallationId);
    const bool sameToken = crypto::constantTimeEquals(tokenHash, grant->tokenHash);
    return sameInstallation & sameToken;
}

FraymarkSettingsGrants::Revoke FraymarkSettingsGrants::revoke(const std::string& installation) {
    std::lock_guard guard(lock_);
    // A pending pairing for this installation is dropped even when no grant is stored, so its code
    // can no longer be exchanged.
    if (pendingInstallation_ == installation) {
        pendingInstallation_.clear();
        pairingCode_.clear();
    }
    auto grant = loadLocked();
    if (!grant) {
        // No valid grant was read: if something still stands at the path (a folder, or a file that
        // could not be read) revoking fails; otherwise there was nothing to remove and the count
        // is 0.
        if (fileExistsLocked()) return {Revoke::Outcome::failed, 0};
        return {Revoke::Outcome::removed, 0};
    }
    if (!crypto::constantTimeEquals(installation, grant->settingsInstallationId)) {
        return {Revoke::Outcome::mismatch, 0};
    }
    ::unlink(file().c_str());
    // Temporaries left by an interrupted write go too, since they hold a token digest.
    files::removeStaleTemporaries(file());
    // Success is judged by whether anything still stands at the path after the unlink, not by the
    // unlink's result.
    if (fileExistsLocked()) return {Revoke::Outcome::failed, 0};
    return {Revoke::Outcome::removed, 1};
}

std::optional<FraymarkSettingsGrant> FraymarkSettingsGrants::current() {
    std::lock_guard guard(lock_);
    return loadLocked();
}

std::optional<FraymarkSettingsGrant> FraymarkSettingsGrants::parseFile(std::string_view bytes,
                                                                       std::int64_t nowMs) {
    auto object = json::parseObject(bytes);
    // Only version 1 is read; any other or missing version makes the file no grant, and loadLocked
    // then deletes it.
    if (!object || json::integer(*object, "version") != 1) return std::nullopt;
    FraymarkSettingsGrant grant;
    auto installation = json::string(*object, "settingsInstallationId");
    if (!installation || !uuid::validLower(*installation)) return std::nullopt;
    auto grantId = json::string(*object, "grantId");
    if (!grantId || !uuid::validLower(*grantId)) return std::nullopt;
    auto tokenHash = json::string(*object, "tokenHash");
    if (!tokenHash || tokenHash->size() != 64 || !text::allLowerHex(*tokenHash)) {
        return std::nullopt;
    }
    const Json* operations = json::member(*object, "operations");
    if (!operations || !operations->is_array()) return std::nullopt;
    // The operations are taken as listed, each a string, without comparing them with operations().
    for (const Json& operation : *operations) {
        if (!operation.is_string()) return std::nullopt;
        grant.operations.push_back(operation.get<std::string>());
    }
    auto issuedText = json::string(*object, "issuedAt");
    auto expiresText = json::string(*object, "expiresAt");
    if (!issuedText || !expiresText) return std::nullopt;
    // issuedAt must be a readable date but is never compared with the current time; only the
    // expiry is.
    auto issuedAt = iso8601::read(*issuedText);
    // expiresAt is in seconds and nowMs in milliseconds, so a grant lapses at the first
    // millisecond of its expiry second: expiresAt 100 is already expired at nowMs 100000.
    auto expiresAt = iso8601::read(*expiresText);
    // Both dates lie within years 0 to 9999, so milliseconds cannot overflow.
    if (!issuedAt || !expiresAt || *expiresAt * 1000 <= nowMs) return std::nullopt;
    grant.settingsInstallationId = std::move(*installation);
    grant.grantId = std::move(*grantId);
    grant.tokenHash = std::move(*tokenHash);
    grant.issuedAt = *issuedAt;
    grant.expiresAt = *expiresAt;
    return grant;
}

std::string FraymarkSettingsGrants::fileBytes(const FraymarkSettingsGrant& grant) {
    // The same fields that parseFile reads back, with version 1; the file holds the token's digest
    // but not the token.
    Json object = {
        {"expiresAt", iso8601::write(grant.expiresAt)},
        {"grantId", grant.grantId},
        {"issuedAt", iso8601::write(grant.issuedAt)},
        {"operations", grant.operations},
        {"settingsInstallationId", grant.settingsInstallationId},
        {"tokenHash", grant.tokenHash},
        {"version", 1},
    };
    return json::write(object);
}

std::optional<FraymarkSettingsGrant> FraymarkSettingsGrants::loadLocked() {
    const auto path = file();
    // Reads at most fileLimit, 64 KiB; a path that is not a regular file, or a file over that
    // size, comes back as an error instead of bytes.
    auto read = files::readRegularFile(path, fileLimit);
    if (!read.bytes) {
        // Only what is certainly no grant goes: a read that failed for a passing reason (out of
        // descriptors, an I/O error) leaves the file for the next check. Only the name goes: a
        // folder stays (and is reported by revoke), a symbolic link goes without its target.
        if (read.error == files::ReadError::notRegular ||
            read.error == files::ReadError::tooLarge) {
            ::unlink(path.c_str());
        }
        return std::nullopt;
    }
    // A file that parses as no grant, an expired one included, is deleted so that later checks do
    // not read it again.
    auto grant = parseFile(*read.bytes, now_());
    if (!grant) ::unlink(path.c_str());
    return grant;
}

bool FraymarkSettingsGrants::saveLocked(const FraymarkSettingsGrant& grant) {
    // Fails when the folder cannot be made or the write fails; exchange then reports storageFailed
    // and keeps the code pending.
    return files::ensureFolder(folder_) && files::atomicWrite(file(), fileBytes(grant));
}

bool FraymarkSettingsGrants::fileExistsLocked() const {
    struct stat st {};
    // lstat, so a symbolic link counts as present even when its target is gone, and revoke then
    // reports failure instead of success.
    return ::lstat(file().c_str(), &st) == 0;
}

}  // namespace tolvane
