#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/api/content.h"
#include "core/stream/stream_store.h"
#include "core/util/result.h"
#include "core/util/sqlite.h"
#include "core/util/uuid.h"

// The outbox of an on-demand drive: local changes queued for the service as `writes` rows,
// executed in `seq` order by the drive's worker, and the kinds of failure stored with them.
namespace drive {

// One queued operation on one node (the row's node_id). The variant index is the kind; the
// field order is the JSON key order.
namespace writes {
struct CreateFolder {
    Uuid parent;
    std::string name;
    friend bool operator==(CreateFolder const&, CreateFolder const&) = default;
};
struct Upload {
    std::optional<Uuid> base; // the revision the content replaces; absent for a new file
    uint64_t size = 0;
    std::optional<ConflictOrigin> conflict;
    // When set, the content goes to a new node of this id as a conflict copy of the write's node.
    std::optional<Uuid> copy;
    friend bool operator==(Upload const&, Upload const&) = default;
};
struct Update {
    std::optional<std::string> name;
    std::optional<Uuid> parent;
    std::string from_name; // the service's name when the renames began
    std::optional<Uuid> from_parent;
    friend bool operator==(Update const&, Update const&) = default;
};
struct Trash {
    std::optional<Uuid> base_revision;
    friend bool operator==(Trash const&, Trash const&) = default;
};
}

using Write = std::variant<writes::CreateFolder, writes::Upload, writes::Update, writes::Trash>;

// "createFolder", "upload", "update" or "trash".
std::string_view write_kind_text(Write const& write);

// One compact object, "kind" first, then every field in declared order, absent values as null:
// {"kind":"upload","base":null,"size":0,"conflict":null,"copy":null}. Fails with Serialization
// when a text is not UTF-8, which JSON cannot carry unchanged.
Result<std::string> serialize_write(Write const& write);

// Keys in any order, unknown keys skipped. Serialization: "duplicate field `k`" for a repeated
// key, "missing field `k`" for the parent and name of createFolder and the size of upload, an
// unknown kind, a value of the wrong type, or anything but white space after the object.
// Absent optional fields read as absent, a missing from_name as the empty text.
Result<Write> parse_write(std::string_view text);

// An outbox row as read for execution.
struct QueuedWrite {
    Uuid id;
    Uuid node_id;
    Write payload;
    int64_t attempts = 0;
    friend bool operator==(QueuedWrite const&, QueuedWrite const&) = default;
};

// Reads the columns id, node_id, payload, attempts starting at `first`. None for a row that
// every reader skips (an id or node id that is no UUID, a payload that does not read); such a
// row stays in the table and in the counts, and is never executed.
std::optional<QueuedWrite> read_queued_write(sql::Statement const& statement, int first = 0);

// Why the last attempt of a write failed. The numbers are the order and the small-integer form;
// no kind is 255.
enum class ErrorKind : uint8_t {
    Quota = 0,
    PlanLimit = 1,
    NotAllowed = 2,
    TooLarge = 3,
    Offline = 4,
    SignedOut = 5,
    ReadOnly = 6,
    Failed = 7,
};

inline constexpr uint8_t no_error_kind = 255;

// "quota", "plan_limit", "not_allowed", "too_large", "offline", "signed_out", "read_only",
// "failed".
std::string_view error_kind_text(ErrorKind kind);
// Exactly one of the eight texts; any other text (another case, "infected") is no kind.
std::optional<ErrorKind> parse_error_kind(std::string_view text);
uint8_t error_kind_number(std::optional<ErrorKind> kind);

// A write that stays queued and is tried again at `due_at` (ms), with the text and kind of its
// failure stored in the row.
struct WriteRetry {
    int64_t due_at = 0;
    std::string message;
    std::optional<ErrorKind> kind;
    friend bool operator==(WriteRetry const&, WriteRetry const&) = default;
};

// These run on the connection of a caller that holds the database lock, usually inside its
// transaction.

// Queues `write` for `node_id` under a new version 7 id and the next seq (never given twice,
// also after deletes), due at `due_at`; returns the id.
Result<Uuid> enqueue_write(sql::Database& db, Uuid node_id, Write const& write, int64_t due_at);
// The node's readable writes in seq order.
Result<std::vector<QueuedWrite>> writes_of_node(sql::Database& db, Uuid node_id);
// Rows deleted, 0 or 1.
Result<int64_t> delete_write(sql::Database& db, Uuid write_id);
// Rewrites a queued write in place; its id, seq, attempts and due time stay.
Result<void> set_write_payload(sql::Database& db, Uuid write_id, Write const& write);

// These take the database lock themselves; never call them while holding it.

// Makes every queued write due at once; attempts and errors stay.
Result<void> retry_all_writes(StreamStore& store);

struct WriteCounts {
    uint32_t all = 0;
    uint32_t uploads = 0; // rows whose payload starts as an upload's does, readable or not
    friend bool operator==(WriteCounts const&, WriteCounts const&) = default;
};
Result<WriteCounts> count_writes(StreamStore& store);

}
