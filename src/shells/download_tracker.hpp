#pragma once
// The downloads of a shell's page: each is written to a hidden file beside the destination
// the user chose, and put in place by rename once it has finished. WebKitGTK reports a failed
// download as failed and then finished, and reports a cancel of ours as a failure too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::shells {

using DownloadId = std::uintptr_t;  // the download object's identity

class DownloadTracker {
  public:
    struct FileSystem {
        std::function<std::error_code(const std::filesystem::path& from,
                                      const std::filesystem::path& to)>
            rename;
        std::function<void(const std::filesystem::path&)> remove;  // errors ignored
        static FileSystem real();
    };
    using NewName = std::function<std::optional<std::string>()>;  // an upper-case UUID

    DownloadTracker(std::string prefix, std::string suffix, FileSystem files = FileSystem::real(),
                    NewName newName = defaultName());
    static NewName defaultName();

    // The user chose `destination`: the hidden file to write to, beside it (nothing when no
    // name can be made: the download is then cancelled).
    std::optional<std::filesystem::path> destinationChosen(
        DownloadId id, const std::filesystem::path& destination);
    // We are cancelling it ourselves: its failure shows nothing.
    void cancelling(DownloadId id);
    // It finished: the error to show when putting the file in place failed.
    std::optional<std::string> finished(DownloadId id);
    // It failed with `message`: the error to show, nothing for a cancel of ours.
    std::optional<std::string> failed(DownloadId id, const std::string& message);
    // Quitting: each running download is cancelled through `cancel` and its hidden file removed.
    void abandonAll(const std::function<void(DownloadId)>& cancel);

    bool running(DownloadId id) const { return downloads_.count(id) != 0; }

  private:
    struct Files {
        std::filesystem::path temporary;
        std::filesystem::path destination;
    };
    std::string prefix_;
    std::string suffix_;
    FileSystem files_;
    NewName newName_;
    std::map<DownloadId, Files> downloads_;
    std::set<DownloadId> ours_;
};

}  // namespace tolvane::shells
