#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/uuid.h"

// Items of an on-demand drive that cannot be placed or shown as the service has them: a name
// no path can hold, a move that would put a folder inside itself. They are the drive's problems
// besides its queued writes' and are kept in memory only: the next listing of the service and
// the next projection of the folder find them again.
namespace drive {

// Who found a problem; each source replaces and clears only its own.
enum class ProblemSource : uint8_t {
    Merge = 0,      // bringing the service's changes into the mirror
    Projection = 1, // showing the mirror in the drive's folder
};

// The texts of the problems.
inline constexpr std::string_view problem_invalid_name = "invalid_name";
inline constexpr std::string_view problem_folder_cycle = "folder_cycle";
inline constexpr std::string_view problem_path_too_long = "path_too_long";

struct StreamProblem {
    Uuid node;
    std::string path;    // where the user would look for the item, as far as it can be told
    std::string message; // one of the texts above

    friend bool operator==(StreamProblem const&, StreamProblem const&) = default;
};

// Thread-safe. Every change tells whether the set of problems changed, so that a caller
// reports again only then.
class StreamProblems {
public:
    bool set(ProblemSource source, StreamProblem problem);
    bool clear(ProblemSource source, Uuid node);
    // Replaces every problem of `source`.
    bool replace(ProblemSource source, std::vector<StreamProblem> problems);

    // Every problem, ordered by path, then node; a node with problems of both sources is listed
    // once per source.
    std::vector<StreamProblem> list() const;
    size_t size() const;

private:
    mutable std::mutex m_lock;
    std::map<std::pair<ProblemSource, Uuid>, StreamProblem> m_problems; // guarded by m_lock
};

}
