#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#if defined(__SANITIZE_THREAD__)
// libdbus takes its global bus lock and a private connection's lock in one order when it opens
// the connection and in the other when it closes it; that inversion is the library's own.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
#endif

namespace tolvane::testing {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempFolder::write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream out(path_ / name, std::ios::binary);
    out << bytes;
}

namespace {

// Every test program runs with its own home and XDG folders.
class IsolatedFolders : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<TempFolder>();
        setenv("HOME", home_->path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
        unsetenv("TOLVANE_APPEARANCE_FILE");
    }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<TempFolder> home_;
};

[[maybe_unused]] ::testing::Environment* const isolated =
    ::testing::AddGlobalTestEnvironment(new IsolatedFolders);

}  // namespace
}  // namespace tolvane::testing
