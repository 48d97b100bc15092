#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/util/uuid.h"
#include "desktop/cloudfiles/file_identity.h"
#include "desktop/platform/cloudfiles/cf_types.h"

namespace drive {

// What the provider believes about one placeholder on disk. Never persisted: a root rebuilds
// it from the disk when it has no change token to go on from.
struct KnownEntry {
    std::string path;       // store path where the placeholder lies
    FileIdentity identity;  // as last written into the placeholder
    bool is_dir = false;
    bool in_sync = false;   // last marked in sync by the provider
    // Size and last-write time of the local content last handed to the store (the staged copy
    // of a pending file). Content actions must not touch the file once it differs: the user
    // wrote to it after it was staged. Absent when not known (in-sync files, or after a
    // restart).
    std::optional<CfFileStamp> stamp;

    friend bool operator==(KnownEntry const&, KnownEntry const&) = default;
};

using KnownMap = std::unordered_map<Uuid, KnownEntry>;

// A root's `known` map behind its own lock, with an index by path so that the placeholders at
// and below a path are found without a walk over every entry. Each call holds the lock only for
// itself. Safe from any thread.
class KnownEntries {
public:
    KnownEntries() = default;
    KnownEntries(KnownEntries const&) = delete;
    KnownEntries& operator=(KnownEntries const&) = delete;

    void replace(KnownMap entries);
    KnownMap snapshot() const;
    // Only the entries of these ids.
    KnownMap snapshot_of(std::vector<Uuid> const& ids) const;
    std::optional<KnownEntry> find(Uuid id) const;
    // The entries whose path is exactly `path` (several only when the map is out of date).
    std::vector<std::pair<Uuid, KnownEntry>> at_path(std::string_view path) const;

    // Replaces any earlier entry of `id`.
    void record(Uuid id, KnownEntry entry);
    void forget(Uuid id);
    // Forgets the entries at `path` and below it.
    void forget_at_or_below(std::string_view path);
    // Gives the entries at `from` and below it the path they have after `from` became `to`.
    void move_at_or_below(std::string_view from, std::string_view to);

    size_t size() const;

private:
    void index_locked(Uuid id, std::string const& path);
    void unindex_locked(Uuid id, std::string const& path);
    // The ids at `path` and below, from the index.
    std::vector<Uuid> ids_at_or_below_locked(std::string_view path) const;

    mutable std::mutex m_lock;
    KnownMap m_entries;                             // guarded by m_lock
    std::set<std::pair<std::string, Uuid>> m_paths; // guarded by m_lock; (path, id) of every entry
};

}
