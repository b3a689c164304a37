/*
 * Follows each download from the choice of its destination until it finishes, fails or is
 * abandoned. downloads_ maps an id to its hidden temporary file and its real destination; ours_
 * marks ids the shell cancels, so their failure report stays quiet. WebKitGTK's
 * failed-then-finished order is handled by removing the entry on failure, so the later finished
 * call moves nothing. File operations and name generation are injected, with real() and
 * defaultName() as the defaults.
 */
#include "shells/download_tracker.hpp"

#include "core/crypto.hpp"

namespace tolvane::shells {

DownloadTracker::FileSystem DownloadTracker::FileSystem::real() {
    return {[](const std::filesystem::path& from, const std::filesystem::path& to) {
                // Both lie in the same folder: rename replaces an existing file in one step.
                std::error_code ec;
                std::filesystem::rename(from, to, ec);
                return ec;
            },
            [](const std::filesystem::path& file) {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }};
}

DownloadTracker::NewName DownloadTracker::defaultName() {
    return [] { return crypto::uuid(); };
}

DownloadTracker::DownloadTracker(std::string prefix, std::string suffix, FileSystem files,
                                 NewName newName)
    : prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      files_(std::move(files)),
      newName_(std::move(newName)) {}

std::optional<std::filesystem::path> DownloadTracker::destinationChosen(
    DownloadId id, const std::filesystem::path& destination) {
    const auto name = newName_();
    // Without a name nothing is recorded, and the caller cancels the download.
    if (!name) return std::nullopt;
    // For example, destination /home/u/a.pdf with name N becomes /home/u/<prefix>N<suffix>, in the
    // same folder as the destination.
    const auto temporary = destination.parent_path() / (prefix_ + *name + suffix_);
    downloads_[id] = {temporary, destination};
    return temporary;
}

void DownloadTracker::cancelling(DownloadId id) {
    ours_.insert(id);
}

std::optional<std::string> DownloadTracker::finished(DownloadId id) {
    // Clears the cancel mark as well; after a failure, the entry is already gone and nothing is
    // moved.
    ours_.erase(id);
    const auto it = downloads_.find(id);
    // Removed first, so a second report for the same download finds nothing to move.
    if (it == downloads_.end()) return std::nullopt;
    const Files files = it->second;
    downloads_.erase(it);
    // A failed rename removes the temporary file and returns the error text for the caller to
    // show.
    if (const auto ec = files_.rename(files.temporary, files.destination)) {
        files_.remove(files.temporary);
        return ec.message();
    }
    return std::nullopt;
}

std::optional<std::string> DownloadTracker::failed(DownloadId id, const std::string& message) {
    const bool ours = ours_.erase(id) != 0;
    if (const auto it = downloads_.find(id); it != downloads_.end()) {
        files_.remove(it->second.temporary);
        downloads_.erase(it);
    }
    if (ours) return std::nullopt;
    return message;
}

void DownloadTracker::abandonAll(const std::function<void(DownloadId)>& cancel) {
    // The entries are moved out first, so a failed call triggered by cancel finds no entry, sees
    // the id in ours_, and returns nothing.
    auto running = std::move(downloads_);
    downloads_.clear();
    for (const auto& [id, files] : running) {
        ours_.insert(id);
        cancel(id);
        files_.remove(files.temporary);
    }
}

}  // namespace tolvane::shells
