#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/local_file.h"
#include "core/util/result.h"
#include "desktop/platform/cloudfiles/cf_result.h"
#include "desktop/platform/cloudfiles/cf_types.h"

namespace drive {

// The cloud-files calls an on-demand drive's provider makes: a drive folder ("sync root") whose
// files are placeholders that show their size and get their content from the provider's fetch
// callback on first read. FuseCloudFiles mounts the folder; SimCloudFiles keeps a plain folder
// for tests. Both keep the same placeholder state on disk.
//
// Every failure is an hresult error (cf_result.h): EACCES/EPERM 0x80070005, ENOENT 0x80070002,
// EEXIST 0x800700b7, anything else 0x80004005. Paths are absolute; they name entries inside a
// registered root unless said otherwise, and are compared byte for byte (names are
// case-sensitive). No call follows a symbolic link. All calls are safe from any thread.
//
// A root's life: register_sync_root, connect_sync_root (callbacks flow), disconnect_sync_root
// (they stop; registration and placeholders stay), unregister_sync_root (placeholders become
// plain files or go). Registration outlives the process; a connection never does.
class CfPlatform {
public:
    virtual ~CfPlatform() = default;

    // Whether on-demand folders can work on this computer (FUSE: /dev/fuse can be opened).
    virtual bool available() const = 0;

    // --- Sync roots --------------------------------------------------------------------------

    // Registers `folder` (which need not exist yet; it is created) as a sync root, or updates
    // the registration of a folder already registered. 0x80004005 for an unusable identity.
    virtual Result<void> register_sync_root(std::filesystem::path const& folder, CfSyncRegistration const& registration) = 0;

    // Ends the registration. A connected root is disconnected first. Files whose content is all
    // on disk stay in the folder as plain files (never replacing an entry already there: they
    // take a free name "name (2)", "name (3)", ...); files without all their content are
    // deleted. 0x80070002 when the folder is not registered.
    virtual Result<void> unregister_sync_root(std::filesystem::path const& folder) = 0;

    // Starts delivering `callbacks` for the registered `folder`; `context` comes back in every
    // CfCallbackInfo. FUSE: a stale mount left by a killed process is cleared, entries found in
    // the folder are moved into the root (never replacing an entry, as above), and the file
    // system is mounted; it ends with this process at the latest. 0x80070002 when the folder is
    // not registered, 0x800700b7 when it is connected already.
    virtual Result<CfConnectionKey> connect_sync_root(std::filesystem::path const& folder, CfCallbacks callbacks,
        std::string context) = 0;

    // Stops the callbacks: when it returns, none runs or will start, and readers still waiting
    // for content fail. FUSE unmounts. Never call it from inside a callback.
    // 0x80070002 for a key that is not connected.
    virtual Result<void> disconnect_sync_root(CfConnectionKey connection_key) = 0;

    // --- Placeholders ------------------------------------------------------------------------

    // Creates each entry in `parent` (an existing folder of a root): a file of the given size
    // with none of its content on disk, or a folder; both with the identity, times and in-sync
    // state given. Each entry's `result` tells its outcome (0x800700b7 when the name is taken:
    // nothing is ever replaced); the call fails with the first entry that failed. A created
    // entry appears whole or not at all, and watchers of the folder (inotify) see it appear.
    virtual Result<void> create_placeholders(std::filesystem::path const& parent, std::span<CfPlaceholderCreateInfo> entries) = 0;

    // Opens a file or folder for the calls below (a link, FIFO, socket or device gives
    // 0x80004005). The caller's error for a failed open is its own ("open").
    virtual Result<CfPlaceholderHandle> open_placeholder(std::filesystem::path const& path) = 0;

    // The placeholder's identity and states; nothing when the entry is a plain file or folder.
    virtual Result<std::optional<CfPlaceholderInfo>> placeholder_info(CfPlaceholderHandle const& handle) = 0;

    // Makes a plain file or folder a placeholder with `identity`, its content counted as all on
    // disk, in sync when `mark_in_sync`. A placeholder gets the new identity and in-sync state.
    virtual Result<void> convert_to_placeholder(CfPlaceholderHandle const& handle, std::string_view identity,
        bool mark_in_sync) = 0;

    // Changes a placeholder as CfUpdate describes; all or nothing for the stamp check. A fetch
    // that began for the version shown before ends (its pieces are refused), and readers
    // waiting for the old content are served the new one; with FUSE the call may wait until
    // such readers are served, since the kernel holds their pages. A dehydrating update of a
    // file open for writing is refused (0x80004005). Not a placeholder: 0x80004005.
    virtual Result<void> update_placeholder(CfPlaceholderHandle const& handle, CfUpdate const& update) = 0;

    // Makes a placeholder a plain file or folder again; refused (0x80004005) for a file whose
    // content is not all on disk. A plain entry is left as it is.
    virtual Result<void> revert_placeholder(CfPlaceholderHandle const& handle) = 0;

    // Records the pin state. It starts no hydration or dehydration by itself.
    virtual Result<void> set_pin_state(CfPlaceholderHandle const& handle, CfPinState state) = 0;

    // Brings [offset, offset + length) of the file on disk (length -1: to the end), asking the
    // fetch callback for what is missing, and returns when it is there. Fails (0x80004005) when
    // the provider fails the fetch, the fetch times out or the root is not connected.
    virtual Result<void> hydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length) = 0;

    // Drops [offset, offset + length) of the file's content from disk (length -1: to the end)
    // and from the kernel's caches; the size stays. Refused (0x80004005) when the file is not
    // in sync (its content would be lost), pinned, open for writing or being fetched. Then
    // calls notify_dehydrate_completion.
    virtual Result<void> dehydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length) = 0;

    // Completes a callback's request:
    //   TRANSFER_DATA with success writes the bytes (only where the file has no content yet:
    //     local content is never overwritten) and wakes the readers they satisfy; refused
    //     (0x80004005) outside the file, for a fetch that ended, or when the file was updated or
    //     dehydrated since the fetch began. With a failure status, the readers waiting for any
    //     byte of the range fail (EIO) and the fetch ends.
    //   ACK_DELETE / ACK_RENAME carry out (success) or refuse (STATUS_ACCESS_DENIED) the change
    //     the request asked about; any other status refuses it with EIO. The result is that of
    //     the change; 0x80070002 when no change waits under that request key.
    // 0x80070002 for a connection key that is not connected.
    virtual Result<void> execute(CfOperationInfo const& info, CfOperationParameters const& parameters) = 0;

    // --- File operations inside a root -------------------------------------------------------

    // The entries of a folder, in no particular order, without "." and "..".
    virtual Result<std::vector<CfDirectoryEntry>> list(std::filesystem::path const& folder) = 0;

    virtual Result<CfAttributes> attributes(std::filesystem::path const& path) = 0;

    // Deletes one file, link or empty folder (a folder with entries: 0x80004005). A placeholder
    // asks notify_delete first, as every process's delete does.
    virtual Result<void> remove(std::filesystem::path const& path) = 0;

    // Renames within one root; never replaces (0x800700b7 when `to` exists) and creates no
    // parent folder. A placeholder asks notify_rename first.
    virtual Result<void> move(std::filesystem::path const& from, std::filesystem::path const& to) = 0;

    // Creates the folder and its missing parents as plain folders; an existing folder is fine.
    virtual Result<void> create_folders(std::filesystem::path const& path) = 0;

    // Opens a regular file for reading. Content not yet on disk is fetched as for any reader,
    // so never read such a file from inside a callback.
    virtual Result<UniqueFd> open_read(std::filesystem::path const& path) = 0;

    // Reports changes inside the root `folder` made by other processes (and, for FUSE, by this
    // process outside these calls): the paths of created, written, renamed (both names),
    // deleted and re-pinned entries, in batches, on a thread of the platform. The platform's
    // own calls above are not reported.
    virtual Result<CfWatch> watch(std::filesystem::path const& folder, CfWatchHandler handler) = 0;
};

}
