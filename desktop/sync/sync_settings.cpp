#include "desktop/sync/sync_settings.h"

#include <cstdio>

namespace drive {

namespace {

// The file could not be used: it is kept beside the new one rather than overwritten, since it
// holds every drive's folder and state, and the reason is said once.
void keep_unusable_settings(std::filesystem::path const& path, CoreError const& problem)
{
    auto kept = std::filesystem::path(path.native() + ".bad");
    std::error_code error;
    std::filesystem::rename(path, kept, error);
    if (error) {
        std::fprintf(stderr, "sync settings: %s could not be used (%s) nor be kept (%s); starting with the defaults\n",
            path.c_str(), problem.to_string().c_str(), error.message().c_str());
        return;
    }
    std::fprintf(stderr, "sync settings: %s could not be used (%s); kept as %s, starting with the defaults\n", path.c_str(),
        problem.to_string().c_str(), kept.c_str());
}

}

SyncSettings::SyncSettings(std::filesystem::path path)
    : m_path(std::move(path))
{
    auto loaded = load_sync_config(m_path);
    if (loaded.problem)
        keep_unusable_settings(m_path, *loaded.problem);
    m_config = std::move(loaded.config);
    // The settings in memory are the truth from here on; a failed save is retried by the next.
    (void)save_sync_config(m_config, m_path);
}

}
