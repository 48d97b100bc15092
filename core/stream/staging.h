#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <vector>

#include "core/util/result.h"
#include "core/util/uuid.h"

// The staging folder of an on-demand drive holds one file per queued upload, named by the
// write's id, with the exact contents to send. Files move in and out of it in step with the
// database transaction that queues or drops their writes: nothing is lost when the transaction
// rolls back, and nothing is deleted before it commits.
namespace drive {

// Contents on their way into the stage folder are named this followed by a new id.
inline constexpr std::string_view incoming_prefix = ".incoming-";

// The staged file of the upload write `write_id`: the stage folder joined with the id text.
std::filesystem::path staged_path(std::filesystem::path const& stage, Uuid write_id);

// Contents handed over by the file manager on their way into the stage folder. Taken before
// the database lock (a copy of a large file must not hold up every other caller), placed under
// the write's name inside the transaction, and kept after the commit. Destroyed without keep(),
// it puts a moved source back where it was, or removes the copy.
class IncomingContents {
public:
    // Creates the stage folder if missing and moves the regular file `source` into it under a
    // temporary name; where a move fails (another file system) copies it there instead. Either
    // way the contents and the folder entry are flushed to disk. A link or anything but a
    // regular file is refused. Io on failure, with nothing left behind.
    static Result<IncomingContents> take(std::filesystem::path const& stage, std::filesystem::path const& source);

    IncomingContents(IncomingContents&& other) noexcept;
    IncomingContents& operator=(IncomingContents&&) = delete;
    IncomingContents(IncomingContents const&) = delete;
    IncomingContents& operator=(IncomingContents const&) = delete;
    ~IncomingContents();

    // Renames the contents to `target` in the stage folder, replacing a file there; returns their
    // size in bytes. Io on failure.
    Result<uint64_t> place(std::filesystem::path const& target);

    // After the commit: the contents stay where they are, and the source of a copy is deleted
    // (a failure to delete it is ignored).
    void keep();

    bool copied() const { return !m_moved; }

private:
    IncomingContents(std::filesystem::path source, std::filesystem::path current, bool moved)
        : m_source(std::move(source))
        , m_current(std::move(current))
        , m_moved(moved)
    {
    }
    void undo();

    std::filesystem::path m_source;
    std::filesystem::path m_current; // where the contents are now
    bool m_moved = false;            // renamed from the source, not copied
    bool m_active = true;            // not yet kept or undone
};

// Deletes contents left on their way in by a process that ended between taking them and its
// commit: files named with incoming_prefix whose status has not changed for `age`.
void sweep_incoming(std::filesystem::path const& stage, std::chrono::milliseconds age);

// Staged files to delete once the transaction that drops their writes has committed.
class StagedRemovals {
public:
    void add(std::filesystem::path path) { m_paths.push_back(std::move(path)); }
    // Deletes every file; failures are ignored (a file left over is only disk space).
    void run();

private:
    std::vector<std::filesystem::path> m_paths;
};

}
