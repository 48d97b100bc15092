#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/cloudfiles/cloud_files.h"
#include "desktop/cloudfiles/file_identity.h"

// The platform's callbacks of a connected root: content wanted (fetch), deletes and renames to
// accept or refuse, content dropped. Each runs on a platform thread and returns quickly; a
// fetch goes on on a thread of its own.
namespace drive {

// Content is sent in pieces of at most this size.
inline constexpr size_t transfer_piece_size = 1 << 20;

// What a callback is about. Absent (and nothing is answered) when no connected root has the
// callback's key: the root was detached.
struct CallbackRequest {
    std::shared_ptr<SyncRoot> root;
    CfConnectionKey connection_key = 0;
    CfTransferKey transfer_key = 0;
    CfRequestKey request_key = 0;
    std::optional<FileIdentity> identity; // none when the platform gives none or it does not parse
    bool own_process = false;             // the request comes from this process
};
std::optional<CallbackRequest> resolve_callback(CloudFiles& cloud, CfCallbackInfo const& info);

struct FetchRequest {
    CallbackRequest request;
    int64_t required_offset = 0;
    int64_t required_length = 0;
};

// Starts "cloudfiles-fetch" with the request.
void on_fetch_data(CloudFiles& cloud, CfCallbackInfo const& info, CfFetchDataParameters const& parameters);
// Streams the item's content block by block as the store verifies it, the block of the required
// offset first (with the cloud's StreamContent; without it the whole content goes to a temporary
// file, always deleted, and is sent from offset 0); any failure sends one failure for the
// required range, and content that ends before the required range does one for the part it
// lacks.
void run_fetch(CloudFiles& cloud, FetchRequest const& fetch);

// This process's own deletes are accepted untouched; on a drive the user may not change every
// delete is refused; otherwise accepted, then the item and its subtree are deleted in the store.
void on_notify_delete(CloudFiles& cloud, CfCallbackInfo const& info);

// Like deletes for own renames and drives the user may not change. A rename inside the root is
// accepted only once its target folder is known to the store (a folder made locally and not yet
// settled is settled first; a target that still cannot be resolved is refused), then recorded
// in the store, and the known paths at and below it follow. A move out of the root deletes the
// item.
void on_notify_rename(CloudFiles& cloud, CfCallbackInfo const& info, CfRenameParameters const& parameters);

// The store forgets that the file's content is on disk.
void on_dehydrate_completion(CloudFiles& cloud, CfCallbackInfo const& info);

// Another process looks for an item the projection has not made yet: while the folder lacks
// changes of the store (StreamStore::shown), the placeholder of the live item at that
// path, when every name on the way can be shown and the item is not on disk elsewhere (a move
// brings that one). The mapping is recorded as the projection would record it. Nothing
// otherwise, at once: a folder that shows the store answers every other look-up itself.
std::optional<CfPlaceholderCreateInfo> on_fetch_placeholder(CloudFiles& cloud, CfCallbackInfo const& info);

}
