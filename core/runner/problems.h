#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/runner/runner_status.h"

namespace drive {

// The most problems a runner keeps, one per path.
inline constexpr size_t max_problems = 50;

// The message of a problem the scan posts for a file it could not read.
inline constexpr char const* unreadable_message = "unreadable";

// The recent problems of a drive's paths, one per path, at most max_problems: a new path beyond
// that drops the problem of the smallest path. Runner thread only.
class Problems {
public:
    void post(std::string const& path, std::string message, std::string at);
    // True when the path had a problem.
    bool clear(std::string const& path);
    void clear_all() { m_items.clear(); }

    bool contains(std::string const& path) const { return m_items.contains(path); }
    size_t size() const { return m_items.size(); }
    StatusItem const& at(std::string const& path) const { return m_items.at(path); }
    // In path order.
    std::vector<StatusItem> items() const;
    std::set<std::string> paths() const;

    // Drops the "unreadable" problems whose path is not among `still_unreadable` and returns
    // those paths.
    std::vector<std::string> take_readable_again(std::set<std::string> const& still_unreadable);

private:
    std::map<std::string, StatusItem> m_items;
};

}
