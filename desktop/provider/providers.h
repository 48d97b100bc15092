#pragma once

// The registry of on-demand drives' providers: what the file system layer needs to answer for
// one drive, keyed by the drive's root key (its store id).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/uuid.h"

namespace drive {

class StreamStore;

struct Provider {
    std::string root_key;     // the drive's store id
    std::string display_name; // the drive folder's name
    std::shared_ptr<StreamStore> store;
    Uuid namespace_id;
};

// Thread-safe; shared by the sync service, its workers and the file system layer.
class Providers {
public:
    // `group_container` is the folder the remote wipe clears of provider data.
    explicit Providers(std::filesystem::path group_container);

    // Adds or replaces the provider under its root key.
    std::shared_ptr<Provider const> insert(Provider provider);
    std::shared_ptr<Provider const> get(std::string const& root_key) const;
    // Removes and returns the provider; the sync root itself is left as it is.
    std::shared_ptr<Provider const> remove(std::string const& root_key);
    std::vector<std::shared_ptr<Provider const>> list() const;

    // Asks for the drive's placeholders to be brought in line with its store. The file system
    // layer installs the re-projection with set_reprojector; without one there is nothing to
    // bring in line.
    void signal(std::string const& root_key);
    void set_reprojector(std::function<void(std::string const& root_key)> reprojector);

    std::filesystem::path const& group_container() const { return m_group_container; }

private:
    std::filesystem::path const m_group_container;
    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Provider const>> m_providers; // guarded by m_lock
    std::function<void(std::string const&)> m_reprojector;              // guarded by m_lock
};

}
