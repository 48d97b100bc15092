#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/manifest/local_file.h"
#include "core/util/result.h"

// The values that travel through the cloud-files layer (cf_platform.h): keys, statuses, pin
// states, placeholder records and the callback table.
namespace drive {

using CfConnectionKey = int64_t;
using CfTransferKey = int64_t;
using CfRequestKey = int64_t;

// The status a provider completes an operation with (NTSTATUS values).
using CfStatus = uint32_t;
inline constexpr CfStatus cf_status_success = 0;
inline constexpr CfStatus cf_status_unsuccessful = 0xC0000001;
inline constexpr CfStatus cf_status_access_denied = 0xC0000022;

// The user's or the provider's choice of whether a file's content stays on this computer.
// "pinned": keep it; "unpinned": free its space; unspecified: neither. From a shell:
// setfattr -n user.tarvik.pin -v pinned|unpinned <file>.
enum class CfPinState : uint8_t {
    Unspecified = 0,
    Pinned = 1,
    Unpinned = 2,
};

// The placeholder identity is at most this many bytes.
inline constexpr size_t cf_max_identity_size = 4096;

struct CfSyncRegistration {
    std::string provider_name;
    std::string provider_version;
    // Names the root on this computer (and, with FUSE, its backing tree): 1 to 128 characters
    // of A-Z, a-z, 0-9, "-" and "_". Anything else is refused with 0x80004005.
    std::string sync_root_identity;
};

// What a placeholder shows before its content is on disk.
struct CfFsMetadata {
    int64_t modified_ms = 0; // last-write and last-access time, milliseconds since the epoch
    bool directory = false;
    int64_t size = 0; // files only; a negative size is refused
};

struct CfPlaceholderCreateInfo {
    std::string name; // one file name: not empty, not "." or "..", no "/" or NUL
    CfFsMetadata metadata;
    std::string identity;      // at most cf_max_identity_size bytes
    bool mark_in_sync = false; // created in sync
    // Accepted for folders and without effect: every folder's entries are always all there.
    bool disable_on_demand_population = false;
    Result<void> result; // set by create_placeholders for this entry
};

// What a placeholder carries.
struct CfPlaceholderInfo {
    std::string identity;
    bool in_sync = false;
    CfPinState pin = CfPinState::Unspecified;
    bool directory = false;
    // Every byte of the file is on disk (always true for a folder). False is Windows' "offline"
    // or "recall on data access".
    bool content_local = true;
};

enum class CfEntryKind : uint8_t {
    File,
    Folder,
    Link,  // a symbolic link: never followed, its target never read
    Other, // a FIFO, socket or device: never opened
};

// Size and last-write time of a file, the mark of one version of its local content.
struct CfFileStamp {
    int64_t size = 0;
    int64_t modified_ns = 0;

    friend bool operator==(CfFileStamp const&, CfFileStamp const&) = default;
};

// What attributes() reads of one entry, without following a final link.
struct CfAttributes {
    CfEntryKind kind = CfEntryKind::File;
    CfFileStamp stamp;
    bool placeholder = false; // carries an identity (possibly one that does not parse above)
    bool in_sync = false;
    CfPinState pin = CfPinState::Unspecified;
    bool content_local = true; // as CfPlaceholderInfo::content_local; true for plain files
};

struct CfDirectoryEntry {
    std::string name;
    CfEntryKind kind = CfEntryKind::File;
};

// What update_placeholder changes. Unset members are left alone.
struct CfUpdate {
    std::optional<CfFsMetadata> metadata; // times and (files) size; `directory` must match
    std::optional<std::string> identity;
    bool mark_in_sync = false;
    // Drops the file's content after the other changes, whatever its pin state: the content
    // belongs to the version the placeholder showed before.
    bool dehydrate = false;
    // When set, the update is refused (0x80004005, nothing changed) unless the file's stamp
    // still equals it: content written since the caller looked must not be marked in sync or
    // dropped.
    std::optional<CfFileStamp> expected_stamp;
};

// One callback's request. Keys are opaque and go back unchanged in execute().
struct CfCallbackInfo {
    CfConnectionKey connection_key = 0;
    std::string context; // the text given to connect_sync_root
    CfTransferKey transfer_key = 0;
    CfRequestKey request_key = 0;
    std::optional<std::string> identity; // the placeholder's identity; absent for a plain entry
    std::filesystem::path path;          // absolute path of the file or folder inside the root
    bool directory = false;
    // Thread-group id of the process the request comes from (a Linux thread id is mapped to
    // its process); compare with getpid() to recognise this process's own requests. 0 when
    // the process is gone.
    uint32_t process_id = 0;
};

struct CfFetchDataParameters {
    int64_t required_offset = 0;
    int64_t required_length = 0;
};

struct CfCancelFetchDataParameters {
    int64_t offset = 0;
    int64_t length = 0;
};

struct CfRenameParameters {
    // Absolute path of the new name. A move out of the root never arrives as a rename: the
    // file manager copies and then deletes, so it arrives as a delete.
    std::filesystem::path target_path;
};

// The provider's handlers. Each runs on a thread of the platform, concurrently with the others
// and with every other call; an empty function means the event is not wanted.
//   fetch_data: content of a placeholder is needed. Answer with TRANSFER_DATA pieces (or one
//     failure) through execute(); readers block until the range they need is on disk or has
//     failed. Nothing arriving for the fetch timeout (60 s) fails the readers.
//   cancel_fetch_data: a reader gave up (it was interrupted); pieces may still be sent.
//   notify_delete / notify_rename: a placeholder is about to be deleted or renamed (also by
//     this process's own remove() and move()). The change waits for ACK_DELETE / ACK_RENAME:
//     success carries it out, STATUS_ACCESS_DENIED refuses it (the caller gets EACCES). Plain
//     files and folders are deleted and renamed without asking.
//   notify_dehydrate_completion: a file's content was dropped (dehydrate, or an update that
//     dehydrates); it runs on the thread that dropped it.
//   fetch_placeholder: another process looked for a name in the root that is not there (FUSE
//     only; `path` is where it looked). While the provider has entries still to make, it may
//     answer with the placeholder that belongs there, named as asked, which is created at once
//     and found; nothing means the name does not exist. It runs on the thread of the look-up,
//     which holds the folder meanwhile: answer from memory or the provider's own store, never
//     through the root's folder. A later create_placeholders of the same name and identity
//     succeeds.
struct CfCallbacks {
    std::function<void(CfCallbackInfo const&, CfFetchDataParameters const&)> fetch_data;
    std::function<void(CfCallbackInfo const&, CfCancelFetchDataParameters const&)> cancel_fetch_data;
    std::function<void(CfCallbackInfo const&)> notify_delete;
    std::function<void(CfCallbackInfo const&, CfRenameParameters const&)> notify_rename;
    std::function<void(CfCallbackInfo const&)> notify_dehydrate_completion;
    std::function<std::optional<CfPlaceholderCreateInfo>(CfCallbackInfo const&)> fetch_placeholder;
};

enum class CfOperationType : uint8_t {
    TransferData = 0,
    AckDelete = 6,
    AckRename = 7,
};

struct CfOperationInfo {
    CfOperationType type = CfOperationType::TransferData;
    CfConnectionKey connection_key = 0;
    CfTransferKey transfer_key = 0;
    CfRequestKey request_key = 0;
};

struct CfOperationParameters {
    CfStatus completion_status = cf_status_success;
    // TRANSFER_DATA: with success, `buffer` holds `length` bytes for `offset`; with a failure,
    // [offset, offset + length) is the range that failed.
    std::span<uint8_t const> buffer;
    int64_t offset = 0;
    int64_t length = 0;
};

// An open file or folder that the placeholder calls act on. Opening never follows a final
// link; the handle stays with its file when that is renamed. Move-only; closes when destroyed.
class CfPlaceholderHandle {
public:
    CfPlaceholderHandle() = default;
    CfPlaceholderHandle(UniqueFd fd, std::filesystem::path path)
        : m_fd(std::move(fd))
        , m_path(std::move(path))
    {
    }

    bool valid() const { return m_fd.valid(); }
    // An O_PATH descriptor of the file on disk (for FUSE, in the backing tree).
    int fd() const { return m_fd.get(); }
    // The path it was opened by.
    std::filesystem::path const& path() const { return m_path; }

private:
    UniqueFd m_fd;
    std::filesystem::path m_path;
};

// A running watch; stops (and waits for a handler call in progress) when destroyed. Move-only.
class CfWatch {
public:
    CfWatch() = default;
    explicit CfWatch(std::function<void()> stop)
        : m_stop(std::move(stop))
    {
    }
    CfWatch(CfWatch&& other) noexcept
        : m_stop(std::exchange(other.m_stop, nullptr))
    {
    }
    CfWatch& operator=(CfWatch&& other) noexcept
    {
        if (this != &other) {
            stop();
            m_stop = std::exchange(other.m_stop, nullptr);
        }
        return *this;
    }
    CfWatch(CfWatch const&) = delete;
    CfWatch& operator=(CfWatch const&) = delete;
    ~CfWatch() { stop(); }

    void stop()
    {
        if (auto stop = std::exchange(m_stop, nullptr))
            stop();
    }

private:
    std::function<void()> m_stop;
};

using CfWatchHandler = std::function<void(std::vector<std::filesystem::path> const& paths)>;

}
