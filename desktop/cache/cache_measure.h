#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Measuring the client's own data on disk for the cache report. Nothing here deletes, and no
// failure is reported: a folder that cannot be read, an entry that vanished or cannot be looked
// at only lowers the figures. Links are never followed or counted.
namespace drive {

// How much one report line may walk: entries still to look at, and a deadline on the
// monotonic clock. Shared by all folders of that line.
struct WalkBudget {
    int64_t entries_left = 200'000;
    std::chrono::steady_clock::time_point deadline;

    // A fresh budget: 200 000 entries, 2 s from now.
    static WalkBudget start(int64_t entries = 200'000, std::chrono::milliseconds time = std::chrono::seconds(2));
};

// The names of the regular files in `folder` ending in `suffix`, in byte order; folders, links
// and names that are not UTF-8 are left out. Nothing for a folder that cannot be read.
std::vector<std::string> list_files_with_suffix(std::filesystem::path const& folder, std::string_view suffix);

// The bytes of the database `name` in `folder` with its "-wal" and "-shm" companions; a missing
// or unreadable file counts 0.
uint64_t database_size(std::filesystem::path const& folder, std::string_view name);

struct FolderSize {
    uint64_t bytes = 0;
    bool partial = false; // the budget ran out: `bytes` is a lower bound
};

// The bytes of everything below `folder` (saturating), taking one budget entry per entry looked
// at; stops with `partial` when the budget has no entry or no time left.
FolderSize dir_size(std::filesystem::path const& folder, WalkBudget& budget);

// a + b, at most the largest signed 64-bit value.
uint64_t saturating_sum(uint64_t a, uint64_t b);

}
