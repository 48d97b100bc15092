#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "desktop/platform/cloudfiles/byte_ranges.h"
#include "desktop/platform/cloudfiles/cf_types.h"

// The placeholder state of one file or folder, kept in extended attributes of the file on disk
// (the FUSE backing tree, or the simulator's folder). Every function takes a path that is not a
// symbolic link: a real path or "/proc/self/fd/N" of an O_PATH descriptor (proc_fd_path). Errors
// are hresult errors.
namespace drive {

// The attributes. Names under "user.tarvik." are this layer's; of them only the pin is shown
// through the mount.
inline constexpr char placeholder_identity_attribute[] = "user.tarvik.identity"; // present: a placeholder
inline constexpr char placeholder_in_sync_attribute[] = "user.tarvik.in_sync";   // "1" when in sync
inline constexpr char placeholder_pin_attribute[] = "user.tarvik.pin";           // "pinned" or "unpinned"
inline constexpr char placeholder_local_attribute[] = "user.tarvik.local";       // ByteRanges on disk; absent: all
inline constexpr std::string_view placeholder_attribute_prefix = "user.tarvik.";

// The local ranges are stored in at most this many bytes; a longer list drops its last ranges,
// which only means that those bytes are fetched again.
inline constexpr size_t placeholder_local_attribute_limit = 3000;

struct PlaceholderState {
    std::optional<std::string> identity; // set exactly for placeholders
    bool in_sync = false;
    CfPinState pin = CfPinState::Unspecified;
    std::optional<ByteRanges> local; // nothing: all content on disk

    bool placeholder() const { return identity.has_value(); }
    // Whether [0, size) is all on disk.
    bool content_local(int64_t size) const { return !local || local->covers({ 0, size }); }
};

// "/proc/self/fd/N": the file an open descriptor (O_PATH included) stands for.
std::string proc_fd_path(int fd);

Result<PlaceholderState> read_placeholder_state(std::string const& path);
// Only the local ranges (cheaper than the whole state): nothing when all content is on disk.
Result<std::optional<ByteRanges>> read_local_ranges(std::string const& path);
// The same through a descriptor open for reading or writing (not O_PATH): no path to resolve,
// for the read of every request.
Result<std::optional<ByteRanges>> read_local_ranges_of(int fd);

Result<void> write_identity(std::string const& path, std::string_view identity);
Result<void> write_in_sync(std::string const& path, bool in_sync);
Result<void> write_pin(std::string const& path, CfPinState pin);
// Nothing, or ranges covering [0, size), removes the attribute.
Result<void> write_local_ranges(std::string const& path, std::optional<ByteRanges> const& local, int64_t size);
// The state of a new placeholder, through a descriptor of it open for reading or writing (not
// O_PATH): its identity, the in-sync mark when `in_sync`, and for a file of `missing_size` > 0
// bytes no content on disk. One path resolution less per attribute than the calls above, for
// projections that create placeholders by the million.
Result<void> write_new_placeholder_state(int fd, std::string_view identity, bool in_sync, int64_t missing_size);
// Removes every attribute above: the entry becomes plain.
Result<void> clear_placeholder_state(std::string const& path);

std::string_view pin_text(CfPinState pin); // "pinned", "unpinned", "" for unspecified
std::optional<CfPinState> parse_pin(std::string_view text); // "pinned" or "unpinned" only

}
