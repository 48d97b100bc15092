#pragma once

#include <optional>

#include "core/engine/engine_scope.h"
#include "core/engine/engine_view.h"
#include "core/manifest/local_root.h"
#include "core/model/op.h"

// Transfers whose effect happened while their record did not, as when the runner is killed
// between a download's rename or an upload's commit and the store's commit.
namespace drive {

// When the file at the place `op` (a Download or a CreateLocal of a file) writes to holds the
// content of the op's revision, and the view does not yet record it as that revision: the set
// that records it the way the op's own result would have. None otherwise. The file is that
// revision whoever wrote it, so taking it for one cannot lose an edit; taking it for a local edit
// instead would set it aside as a conflict the moment the service moves on.
std::optional<WriteSet> landed_download(EngineView const& view, Op const& op);

// What a download of `node` that ended with its file in place records: the file's index entry,
// the local node with the downloaded content and the synced node at the downloaded revision.
// The same whether the download's own result records it or a later start finds it landed.
WriteSet downloaded_file_set(LocalIndexEntry entry, NodeState const& local, NodeState const* synced, NodeState const& node);

// As landed_download, reading the file at the op's place itself instead of the last scan's
// record of it: a scan leaves a file written moments ago for later, and a download killed
// moments after its rename must still be found before anything plans over it. The file must
// hold the op's content and stay the same (size, time, inode) while it is read. None when it
// does not, or cannot be read.
std::optional<WriteSet> found_download(LocalRoot const& root, EngineView const& view, Op const& op);

// When the service's current revision of the file `op` (an Upload, or a CreateRemote of a file)
// sends is the one that op committed (its revision id is the op's id, with the op's content),
// and the view does not yet record it as synced: the set that records it the way the op's own
// result would have. None otherwise. Only this drive's op makes a revision with that id, so the
// node is known to be ours: taken as the synced base, a later edit of the file here goes up as
// the next revision instead of being set aside as a conflict with our own upload. A revision
// anyone else put on top of it is not ours and yields nothing.
std::optional<WriteSet> landed_upload(EngineView const& view, PendingOp const& op);

}
