#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/runner/runner_status.h"
#include "core/scan/local_tree_scanner.h"

namespace drive {

// The most problems a runner keeps, one per path.
inline constexpr size_t max_problems = 50;

// The message of a problem the scan posts for a file it could not read.
inline constexpr char const* unreadable_message = "unreadable";
// The message for an item the service still lists in a tree that does not lead to it.
inline constexpr char const* cut_off_message = "the service's folder tree does not reach this item; it is kept here as it is";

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

    // Drops the problems the scan posts (a file or folder it cannot read, an item in the way)
    // whose path is not among `still_found`, and returns those paths.
    std::vector<std::string> take_resolved_scan_problems(std::set<std::string> const& still_found);
    // Drops the problems with `message` whose path is not among `still_found`; returns those
    // paths.
    std::vector<std::string> take_resolved(std::string_view message, std::set<std::string> const& still_found);
    // How many listed problems stand until something on this computer or the service changes
    // (the scan's, and items the service's tree does not reach).
    size_t lasting_problems() const;
    // Whether the path's problem is such a lasting one: an op applied at the path does not end it
    // (a folder that cannot be listed is still created on the service), only what posted it.
    bool lasting(std::string const& path) const;

private:
    std::map<std::string, StatusItem> m_items;
};

}
