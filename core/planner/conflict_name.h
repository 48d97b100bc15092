#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Names of conflict copies: "report (conflicted copy, Laptop, 2024-03-05).pdf".
namespace drive {

// The device and the UTC day written into conflict names. Built once per sync cycle so a copy
// made after midnight carries the new date; the planner only borrows it.
struct ConflictNameContext {
    std::string device_name;
    std::string date; // "YYYY-MM-DD"

    friend bool operator==(ConflictNameContext const&, ConflictNameContext const&) = default;
};

// The context for today (reads the system clock; a clock before 1970 counts as 1970-01-01).
ConflictNameContext conflict_name_context(std::string_view device_name);
// The same for a given instant in milliseconds since the epoch (negative counts as 0).
ConflictNameContext conflict_name_context_at(std::string_view device_name, int64_t now_ms);

// `name` with " (conflicted copy, <device>, <date>)" inserted before the extension (the part
// from the last "." on, unless that dot is the first character). The device name is written
// with path separators, control characters and the characters other devices refuse in names
// replaced by "_", and cut to 64 bytes; the stem is cut (at a UTF-8 boundary) so the result is
// never longer than 255 bytes, which keeps it a valid name wherever the input was.
std::string conflict_name(std::string_view name, ConflictNameContext const& context);

}
