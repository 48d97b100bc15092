/*
 * Keeps placeholder state in extended attributes, where absence carries meaning: no identity is a
 * plain entry, no ranges is a file with all its content on disk, no pin is Unspecified. The
 * writers therefore remove an attribute instead of storing such a default, and the readers turn
 * ENODATA into an empty optional instead of an error. Each attribute takes its own system call, so
 * a reader without the file's lock can see a mix of old and new values.
 */
#include "desktop/platform/cloudfiles/placeholder_state.h"

#include <cerrno>
#include <sys/xattr.h>

#include "desktop/platform/cloudfiles/cf_result.h"

namespace drive {

namespace {

// The attribute's value, read by `get` (getxattr or fgetxattr); nothing when it is not there.
template<typename Get>
Result<std::optional<std::string>> read_attribute_with(Get const& get)
{
    // Values up to 256 bytes need one call. A 700-byte value fails with ERANGE, the size query
    // answers 700, and the second round reads it into 701 bytes. It is a loop because the value
    // can grow again between the query and the read.
    std::string value(256, '\0');
    while (true) {
        ssize_t size = get(value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            return value;
        }
        if (errno == ENODATA)
            return std::optional<std::string>();
        if (errno != ERANGE)
            return fail(hresult_from_errno_error(errno));
        ssize_t needed = get(nullptr, 0);
        if (needed < 0)
            return fail(hresult_from_errno_error(errno));
        value.assign(static_cast<size_t>(needed) + 1, '\0');
    }
}

Result<std::optional<std::string>> read_attribute(std::string const& path, char const* name)
{
    // getxattr follows links, which "/proc/self/fd/N" needs: lgetxattr would look at the link in
    // /proc instead of the file behind it.
    return read_attribute_with([&](char* buffer, size_t size) { return ::getxattr(path.c_str(), name, buffer, size); });
}

std::optional<ByteRanges> decode_local_ranges(std::optional<std::string> const& text)
{
    // No attribute means all content is on disk; an empty ByteRanges means the opposite, that none
    // of it is.
    if (!text)
        return std::nullopt;
    // Ranges that cannot be read claim nothing: the content is fetched again.
    auto ranges = ByteRanges::decode(*text);
    return ranges ? std::move(*ranges) : ByteRanges();
}

Result<void> write_attribute(std::string const& path, char const* name, std::string_view value)
{
    if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0)
        return fail(hresult_from_errno_error(errno));
    return {};
}

Result<void> remove_attribute(std::string const& path, char const* name)
{
    // An attribute that is already gone counts as removed, so clearing a state twice succeeds.
    if (::removexattr(path.c_str(), name) != 0 && errno != ENODATA)
        return fail(hresult_from_errno_error(errno));
    return {};
}

}

std::string proc_fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

Result<std::optional<ByteRanges>> read_local_ranges(std::string const& path)
{
    return decode_local_ranges(TRY(read_attribute(path, placeholder_local_attribute)));
}

Result<std::optional<ByteRanges>> read_local_ranges_of(int fd)
{
    return decode_local_ranges(TRY(read_attribute_with([&](char* buffer, size_t size) {
        return ::fgetxattr(fd, placeholder_local_attribute, buffer, size);
    })));
}

Result<PlaceholderState> read_placeholder_state(std::string const& path)
{
    PlaceholderState state;
    state.identity = TRY(read_attribute(path, placeholder_identity_attribute));
    auto in_sync = TRY(read_attribute(path, placeholder_in_sync_attribute));
    // Any value other than "1" reads as not in sync.
    state.in_sync = in_sync && *in_sync == "1";
    auto pin = TRY(read_attribute(path, placeholder_pin_attribute));
    // Unknown pin text is treated like a missing pin, not as an error.
    state.pin = pin ? parse_pin(*pin).value_or(CfPinState::Unspecified) : CfPinState::Unspecified;
    state.local = TRY(read_local_ranges(path));
    return state;
}

Result<void> write_identity(std::string const& path, std::string_view identity)
{
    return write_attribute(path, placeholder_identity_attribute, identity);
}

Result<void> write_in_sync(std::string const& path, bool in_sync)
{
    if (in_sync)
        return write_attribute(path, placeholder_in_sync_attribute, "1");
    return remove_attribute(path, placeholder_in_sync_attribute);
}

Result<void> write_pin(std::string const& path, CfPinState pin)
{
    // Unspecified has no stored form: pin_text gives "" for it, which parse_pin would reject.
    if (pin == CfPinState::Unspecified)
        return remove_attribute(path, placeholder_pin_attribute);
    return write_attribute(path, placeholder_pin_attribute, pin_text(pin));
}

Result<void> write_local_ranges(std::string const& path, std::optional<ByteRanges> const& local, int64_t size)
{
    // Full coverage is stored as absence, so a file whose last gap has been filled reads like one
    // that never had gaps.
    if (!local || local->covers({ 0, size }))
        return remove_attribute(path, placeholder_local_attribute);
    ByteRanges kept = *local;
    // Ranges beyond the size would claim bytes the file does not have.
    kept.clip({ 0, size });
    std::string text = kept.encode();
    // Dropping ranges from the end can only understate what is on disk, which costs another fetch;
    // overstating it would let holes be read as content.
    while (text.size() > placeholder_local_attribute_limit) {
        kept.remove(kept.ranges().back());
        text = kept.encode();
    }
    return write_attribute(path, placeholder_local_attribute, text);
}

Result<void> write_new_placeholder_state(int fd, std::string_view identity, bool in_sync, int64_t missing_size)
{
    auto set = [&](char const* name, std::string_view value) -> Result<void> {
        if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0)
            return fail(hresult_from_errno_error(errno));
        return {};
    };
    TRY(set(placeholder_identity_attribute, identity));
    if (in_sync)
        TRY(set(placeholder_in_sync_attribute, "1"));
    // Empty ranges mark the whole file as missing. A folder or an empty file has nothing to miss
    // and gets no attribute.
    if (missing_size > 0)
        TRY(set(placeholder_local_attribute, ByteRanges().encode()));
    return {};
}

Result<void> clear_placeholder_state(std::string const& path)
{
    // The identity goes last: if an earlier removal fails, the entry still reads as a placeholder
    // and the call can be repeated.
    for (char const* name : { placeholder_local_attribute, placeholder_in_sync_attribute, placeholder_pin_attribute,
             placeholder_identity_attribute })
        TRY(remove_attribute(path, name));
    return {};
}

std::string_view pin_text(CfPinState pin)
{
    switch (pin) {
    case CfPinState::Pinned:
        return "pinned";
    case CfPinState::Unpinned:
        return "unpinned";
    case CfPinState::Unspecified:
        break;
    }
    return "";
}

std::optional<CfPinState> parse_pin(std::string_view text)
{
    if (text == "pinned")
        return CfPinState::Pinned;
    if (text == "unpinned")
        return CfPinState::Unpinned;
    return std::nullopt;
}

}
