#pragma once
// The rules documents of Tolvane Mirelot, each in a window of its own (820×980) on a PDF
// view fitted to the window. Closed windows are only hidden; each opening drops (and
// destroys) the ones that are no longer visible.
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::shells {

class RulesWindows {
  public:
    ~RulesWindows();
    // Opens the document at `page` (counted from 1, when it lies in the document); a file
    // that is not a readable PDF goes to the default program instead.
    void open(const std::filesystem::path& file, const std::string& title,
              std::optional<std::int64_t> page);
    const std::vector<GtkWindow*>& windows() const { return windows_; }

  private:
    std::vector<GtkWindow*> windows_;
};

}  // namespace tolvane::shells
