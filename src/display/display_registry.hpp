#pragma once
// The registry of paired and revoked display devices, its file, pruning and saving. The host
// holds one and calls it only under the host lock.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "display/display_device.hpp"

namespace tolvane {

class FraymarkDisplayRegistry {
  public:
    static constexpr std::string_view fileName = "display-devices.json";
    // A device unseen for this long is dropped; a revoked entry is kept this long, and at
    // most this many of them.
    static constexpr std::int64_t idleLimitMs = 2592000000;
    static constexpr std::int64_t revokedKeepMs = 2592000000;
    static constexpr int revokedMax = 64;

    FraymarkDisplayRegistry(std::filesystem::path folder, WallClock now);

    // Fills the lists from the file, or marks the storage broken and leaves the file as it is.
    void load();
    // Drops devices idle for more than 30 days and old revoked entries; never writes.
    void prune();
    // Writes the registry whole; refuses while the storage is broken.
    bool save();

    std::filesystem::path file() const;

    std::vector<FraymarkDisplayDevice> devices;
    std::vector<FraymarkRevokedDevice> revoked;
    bool storageBroken = false;
    std::int64_t lastSeenFlush = 0;

  private:
    std::filesystem::path folder_;
    WallClock now_;
};

}  // namespace tolvane
