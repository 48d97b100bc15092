#pragma once

// The resident memory of a process and of the processes it started, read from /proc: what a
// benchmark needs to see where the bytes of a large answer live when a web view carries them in
// processes of its own.

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace drive::bench {

// The name (as /proc shows it, at most 15 bytes) and parent of a running process.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
};

inline std::optional<ProcessEntry> process_entry(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    fields >> state >> entry.parent;
    return entry;
}

// `root` and every process below it, parents before their children.
inline std::vector<ProcessEntry> process_tree(pid_t root)
{
    std::multimap<pid_t, ProcessEntry> by_parent;
    std::optional<ProcessEntry> top;
    if (DIR* folder = ::opendir("/proc")) {
        while (dirent* item = ::readdir(folder)) {
            char* end = nullptr;
            long pid = std::strtol(item->d_name, &end, 10);
            if (end == item->d_name || *end != '\0')
                continue;
            auto entry = process_entry(static_cast<pid_t>(pid));
            if (!entry)
                continue;
            if (entry->pid == root)
                top = entry;
            else
                by_parent.emplace(entry->parent, *entry);
        }
        ::closedir(folder);
    }
    std::vector<ProcessEntry> tree;
    if (!top)
        return tree;
    tree.push_back(*top);
    for (size_t next = 0; next < tree.size(); ++next) {
        auto [first, last] = by_parent.equal_range(tree[next].pid);
        for (auto it = first; it != last; ++it)
            tree.push_back(it->second);
    }
    return tree;
}

// A "VmRSS:" or "VmHWM:" line of the process's status file, in KiB; -1 when it cannot be read.
inline long status_kib(pid_t pid, std::string const& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key))
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// Sets the process's peak resident size back to its present one, so that a later peak shows
// what happened after this point only. False where the kernel does not allow it.
inline bool reset_peak_resident(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

}
