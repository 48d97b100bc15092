#pragma once

#include <optional>

#include "core/engine/engine_scope.h"
#include "core/engine/engine_view.h"
#include "core/model/op.h"

// Downloads whose file reached its place while their record did not, as when the runner is
// killed between the rename and the commit.
namespace drive {

// When the file at the place `op` (a Download or a CreateLocal of a file) writes to holds the
// content of the op's revision, and the view does not yet record it as that revision: the set
// that records it the way the op's own result would have. None otherwise. The file is that
// revision whoever wrote it, so taking it for one cannot lose an edit; taking it for a local edit
// instead would set it aside as a conflict the moment the service moves on.
std::optional<WriteSet> landed_download(EngineView const& view, Op const& op);

}
