#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <glib.h>

namespace drive {

struct GBytesUnref {
    void operator()(GBytes* bytes) const
    {
        if (bytes != nullptr)
            g_bytes_unref(bytes);
    }
};

using GBytesHandle = std::unique_ptr<GBytes, GBytesUnref>;

// Binary answers waiting for the page to fetch them, so a large answer reaches the page as a
// stream rather than as one base64 string built in this process. Each answer is kept under a
// token of 128 random bits and read in parts of `part_size()` bytes, in order, each part once:
// the page asks for the next part only when it holds the last one, so no more than one part is
// ever on its way to the page. After its last part an answer is forgotten; later asks find
// nothing. An answer whose next part is not asked for within `limit` is dropped, so a page that
// never fetches cannot pile up memory.
// Main thread only: the timers run on the thread-default GLib main context of the caller.
class PendingAnswers {
public:
    static constexpr size_t default_part_size = size_t(4) << 20;

    // A `part_size` of 0 is taken as the default.
    explicit PendingAnswers(std::chrono::milliseconds limit = std::chrono::seconds(60), size_t part_size = default_part_size);
    ~PendingAnswers();
    PendingAnswers(PendingAnswers const&) = delete;
    PendingAnswers& operator=(PendingAnswers const&) = delete;

    // Keeps `bytes` without copying them; returns the token (32 lowercase hex digits).
    std::string put(std::string bytes);
    // Part `part` of the answer under `token` (an empty answer has one empty part), sharing the
    // string put (no copy); null for an unknown or expired token, or a part that is not the next.
    GBytesHandle take(std::string_view token, size_t part);
    // How many parts an answer of `size` bytes is read in.
    size_t parts_of(size_t size) const { return size == 0 ? 1 : (size + m_part_size - 1) / m_part_size; }
    size_t part_size() const { return m_part_size; }
    // Drops every answer (the page is gone).
    void clear();
    size_t size() const { return m_answers.size(); }

private:
    struct Entry {
        GBytes* bytes = nullptr; // owned; holds the string put
        size_t next_part = 0;
        GSource* timer = nullptr; // owned; destroyed when the entry goes
    };
    struct Expiry;
    static gboolean expire(gpointer data);

    std::chrono::milliseconds m_limit;
    size_t m_part_size;
    std::unordered_map<std::string, Entry> m_answers; // main thread
};

}
