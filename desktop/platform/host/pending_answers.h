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
// token of 128 random bits: the first take hands it over and forgets it, later ones find
// nothing. Answers not taken within `limit` are dropped, so a page that never fetches cannot
// pile up memory.
// Main thread only: the timers run on the thread-default GLib main context of the caller.
class PendingAnswers {
public:
    explicit PendingAnswers(std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~PendingAnswers();
    PendingAnswers(PendingAnswers const&) = delete;
    PendingAnswers& operator=(PendingAnswers const&) = delete;

    // Keeps `bytes` without copying them; returns the token (32 lowercase hex digits).
    std::string put(std::string bytes);
    // The bytes kept under `token`, in a GBytes that owns the string put (no copy); null for an
    // unknown, expired or already taken token.
    GBytesHandle take(std::string_view token);
    // Drops every answer (the page is gone).
    void clear();
    size_t size() const { return m_answers.size(); }

private:
    struct Entry {
        std::unique_ptr<std::string> bytes;
        GSource* timer = nullptr; // owned; destroyed when the entry goes
    };
    struct Expiry;
    static gboolean expire(gpointer data);

    std::chrono::milliseconds m_limit;
    std::unordered_map<std::string, Entry> m_answers; // main thread
};

}
