#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/stream/change_token.h"
#include "core/stream/stream_status.h"
#include "core/stream/stream_store.h"
#include "core/util/result.h"
#include "desktop/cloudfiles/known_entries.h"

// The projection of an on-demand drive into its folder: what the tree of placeholders should
// look like (read from the drive's store) and the ordered actions that bring the disk there
// from what the provider believes is on it. Nothing here touches the disk.
namespace drive {

// One live item that should have a placeholder, with its store path.
struct DesiredEntry {
    StreamEntry entry;
    std::string path;

    friend bool operator==(DesiredEntry const&, DesiredEntry const&) = default;
};

namespace actions {

// A new placeholder at entry.path.
struct Create {
    DesiredEntry entry;
    friend bool operator==(Create const&, Create const&) = default;
};
// The placeholder (with everything below it) moves.
struct Move {
    std::string from;
    std::string to;
    friend bool operator==(Move const&, Move const&) = default;
};
// The service has other content: metadata and identity rewritten, marked in sync, content
// dropped; with `repin`, unpinned before and pinned and hydrated again after.
struct Update {
    DesiredEntry entry;
    bool repin = false;
    friend bool operator==(Update const&, Update const&) = default;
};
// The local content is the service's: identity rewritten, marked in sync.
struct MarkInSync {
    DesiredEntry entry;
    friend bool operator==(MarkInSync const&, MarkInSync const&) = default;
};
// The local file or folder tree at the path goes.
struct Remove {
    std::string path;
    friend bool operator==(Remove const&, Remove const&) = default;
};

}

using ProjectionAction = std::variant<actions::Create, actions::Move, actions::Update, actions::MarkInSync, actions::Remove>;

struct Projection {
    std::vector<ProjectionAction> actions; // in the order they must be carried out
    std::string token;                     // the store's change position read before anything else
    bool full = false;                     // the desired entries came from a full listing
};

// Reads the store (the changes after `since`, or everything when there is no token or the
// store cannot go on from it) and plans against `known`. The token is taken first, so a change
// made meanwhile is read again next time. An item is shown only when it and every folder above
// it can be: a missing or removed folder, a name the folder cannot hold (is_valid_windows_name),
// a cycle of parents or a path deeper than max_path_names hides it and what lies below, and a
// hidden item that is known leaves the folder as a removed one does. Each cause is one problem
// of the drive (ProblemSource::Projection; a full listing replaces them all, changes replace
// those of the items they name). A folder that is not known yet brings every item below it,
// also those whose changes came before. A store error ends it; an item whose path comes out
// empty fails it with InvalidValue "item without a path".
Result<Projection> build_projection(StreamStore& store, std::optional<std::string> const& since, KnownEntries const& known);

// The actions from the desired entries, the removed ids and what is known: removals (only of
// placeholders in sync, deepest first), then creations and moves (shallowest first; a folder's
// move carries what is below it), then content updates. Pure.
std::vector<ProjectionAction> plan_projection(std::vector<DesiredEntry> const& desired, std::vector<Uuid> const& removed,
    KnownMap const& known);

}
