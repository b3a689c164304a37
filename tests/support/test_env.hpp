#pragma once
#include <filesystem>
#include <string>

namespace tolvane::testing {

// A fresh folder under the system's temporary folder, removed when the object goes away.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    void write(const std::string& name, const std::string& bytes) const;

  private:
    std::filesystem::path path_;
};

}  // namespace tolvane::testing
