#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/node.h"
#include "core/util/uuid.h"

// The records the file-status model reads of a drive's sync state, reduced to the fields it uses.
// Their field names match the store's local-index row and the engine's write-set, so the planning
// template (plan_states.h) takes the engine's own index map unchanged; the write-set is copied
// field by field at the runner's boundary (a handful of entries per operation).
namespace drive {

// One row of the drive's local index as the model reads it.
struct OverlayIndexEntry {
    std::string path; // relative, "/"-separated; the key of the index
    Uuid id;
    NodeKind kind = NodeKind::File;
    std::optional<Uuid> conflict_of; // present on a conflict copy

    friend bool operator==(OverlayIndexEntry const&, OverlayIndexEntry const&) = default;
};

// The drive's local index, keyed by relative path.
using OverlayIndex = std::map<std::string, OverlayIndexEntry>;

// The local-index part of an executed operation's write-set; its node changes do not concern the
// model. An empty write-set has neither list.
struct OverlayWriteSet {
    std::vector<OverlayIndexEntry> index_puts;
    std::vector<std::string> index_deletes; // relative paths removed from the index
};

}
