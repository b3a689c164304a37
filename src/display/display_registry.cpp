/*
 * Loads, prunes and saves the file of paired and revoked display devices. load runs once and
 * accepts the file only if it decodes as version 1 and every token digest is valid hex. Otherwise
 * it sets storageBroken and empties both lists, and from then on save refuses, so the unreadable
 * file stays on disk as it is. After a good load, entries that have aged out are dropped, and the
 * file is rewritten only when something was dropped.
 */
#include "display/display_registry.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"

namespace tolvane {

namespace {
// Far above what 12 devices and 64 revoked entries take; a larger file is not ours.
constexpr std::size_t fileLimit = 8 * 1024 * 1024;
}  // namespace

FraymarkDisplayRegistry::FraymarkDisplayRegistry(std::filesystem::path folder, WallClock now)
    : folder_(std::move(folder)), now_(std::move(now)) {}

std::filesystem::path FraymarkDisplayRegistry::file() const {
    return folder_ / std::string(fileName);
}

void FraymarkDisplayRegistry::load() {
    // What a write interrupted by a crash left behind holds device names and token digests.
    files::removeStaleTemporaries(file());
    auto read = files::readRegularFile(file(), fileLimit);
    bool broken = false;
    // A missing file is not broken: it means no devices yet. Any other read error counts as
    // broken.
    if (read.bytes) {
        auto decoded = FraymarkDisplayDeviceFile::decode(*read.bytes);
        broken = !decoded || decoded->version != 1;
        if (!broken) {
            for (const auto& d : decoded->devices) {
                // A single bad digest in either list marks the whole file broken, not just that
                // entry.
                broken = broken || !crypto::digestFromHex(d.tokenHash);
            }
            for (const auto& r : decoded->revoked) {
                broken = broken || !crypto::digestFromHex(r.tokenHash);
            }
        }
        if (!broken) {
            devices = std::move(decoded->devices);
            revoked = std::move(decoded->revoked);
        }
    } else {
        broken = read.error != files::ReadError::missing;
    }
    if (broken) {
        storageBroken = true;
        devices.clear();
        revoked.clear();
        log::line(
            "[Fraymark display] display-devices.json could not be read; it is kept as it is and "
            "pairing answers host-storage.");
        return;
    }
    const auto deviceCount = devices.size();
    const auto revokedCount = revoked.size();
    prune();
    // prune never writes, so load compares the counts and saves only when an entry was dropped.
    if (devices.size() != deviceCount || revoked.size() != revokedCount) save();
}

void FraymarkDisplayRegistry::prune() {
    const std::int64_t now = now_();
    std::erase_if(devices, [&](const FraymarkDisplayDevice& d) {
        // saturatingSub keeps extreme stored timestamps from overflowing; a timestamp in the
        // future gives a negative gap, so the entry is kept.
        return saturatingSub(now, d.lastSeenAt) > idleLimitMs;
    });
    std::erase_if(revoked, [&](const FraymarkRevokedDevice& r) {
        return saturatingSub(now, r.revokedAt) > revokedKeepMs;
    });
    const auto keep = static_cast<std::size_t>(revokedMax);
    if (revoked.size() > keep) {
        // Sorting oldest first and then cutting from the front keeps the 64 newest: 70 entries
        // lose their six oldest. The stable sort keeps entries with equal times in their stored
        // order.
        std::stable_sort(revoked.begin(), revoked.end(),
                         [](const auto& a, const auto& b) { return a.revokedAt < b.revokedAt; });
        revoked.erase(revoked.begin(), revoked.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

bool FraymarkDisplayRegistry::save() {
    if (storageBroken) return false;
    FraymarkDisplayDeviceFile content{1, devices, revoked};
    auto bytes = content.encode();
    if (!bytes) return false;
    if (!files::atomicWrite(file(), *bytes)) return false;
    // The flush time moves only on a successful write, so markSeen's interval check keeps trying
    // after a failed write.
    lastSeenFlush = now_();
    return true;
}

}  // namespace tolvane
