#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/uuid.h"

namespace drive {

// What every placeholder of an on-demand drive carries: the item it shows, the revision its
// content belongs to, and whether local content waits for upload. Stored as UTF-8 text without
// a final zero: "<node id>:<revision or nothing>" followed by "!" while pending, ids in the
// hyphenated lowercase form.
struct FileIdentity {
    Uuid node_id;
    std::optional<Uuid> revision; // absent for content that only exists locally
    bool pending = false;         // local content not yet uploaded

    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

std::string format_file_identity(FileIdentity const& identity);

// The inverse of format_file_identity; none for bytes that are not UTF-8, lack the ":", or hold
// an id that does not parse. "<id>:!" is pending without a revision.
std::optional<FileIdentity> parse_file_identity(std::string_view bytes);

}
