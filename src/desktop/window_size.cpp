/*
 * Reads and writes window sizes in a per-program GKeyFile under the user config folder. Reading
 * accepts a size only between the caller's minimum and a fixed upper bound. Writing merges into
 * the existing file, then writes it atomically.
 */
#include "desktop/window_size.hpp"

#include <glib.h>

#include <filesystem>

#include "core/files.hpp"

namespace tolvane::desktop {

namespace {

std::filesystem::path sizeFile(const std::string& program) {
    return std::filesystem::path(g_get_user_config_dir()) / "Tolvane" / program / "windows.ini";
}

// Upper bound for either saved dimension; a larger value yields no size.
constexpr int largest = 10000;

}  // namespace

std::optional<WindowSize> savedWindowSize(const std::string& program, const std::string& name,
                                          WindowSize minimum) {
    GKeyFile* saved = g_key_file_new();
    std::optional<WindowSize> size;
    if (g_key_file_load_from_file(saved, sizeFile(program).c_str(), G_KEY_FILE_NONE, nullptr)) {
        // A missing group or key makes g_key_file_get_integer return 0, which fails any positive
        // minimum. With minimum {400, 300} and saved {1200, 12000}, nothing is returned because
        // the height exceeds largest.
        const int w = g_key_file_get_integer(saved, name.c_str(), "width", nullptr);
        const int h = g_key_file_get_integer(saved, name.c_str(), "height", nullptr);
        if (w >= minimum.width && h >= minimum.height && w <= largest && h <= largest)
            size = WindowSize{w, h};
    }
    g_key_file_free(saved);
    return size;
}

void saveWindowSize(const std::string& program, const std::string& name, WindowSize size) {
    const auto file = sizeFile(program);
    if (!files::ensureFolder(file.parent_path())) return;
    GKeyFile* saved = g_key_file_new();
    // Other windows of the program keep their sizes in the same file.
    g_key_file_load_from_file(saved, file.c_str(), G_KEY_FILE_NONE, nullptr);
    g_key_file_set_integer(saved, name.c_str(), "width", size.width);
    g_key_file_set_integer(saved, name.c_str(), "height", size.height);
    gsize length = 0;
    gchar* data = g_key_file_to_data(saved, &length, nullptr);
    files::atomicWrite(file, std::string_view(data, length));
    g_free(data);
    g_key_file_free(saved);
}

}  // namespace tolvane::desktop
