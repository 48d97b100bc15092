#pragma once

// Whole lines to a stream shared by several threads: each line is written and flushed at once,
// so a program reading the other end of a pipe sees it as soon as it is made and never sees
// two lines mixed.

#include <cstdio>
#include <mutex>
#include <string_view>

namespace drive {

class LineOutput {
public:
    explicit LineOutput(std::FILE* stream)
        : m_stream(stream)
    {
    }

    // Writes `line` and a line feed. A closed reader is no error.
    void write_line(std::string_view line);

private:
    std::mutex m_lock; // held across one line's write and flush
    std::FILE* const m_stream;
};

}
