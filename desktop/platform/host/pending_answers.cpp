/*
 * Stores byte strings under random tokens and serves each as consecutive slices. An entry made by
 * put starts a GLib timer; take moves the entry on by one slice and pushes the deadline back, or
 * removes the entry after the last slice. Every path that removes an entry, expire and clear
 * included, must release both its byte reference and its timer reference.
 */
#include "desktop/platform/host/pending_answers.h"

#include <algorithm>
#include <cstdlib>

#include <sodium.h>

namespace drive {

struct PendingAnswers::Expiry {
    PendingAnswers* owner;
    std::string token;
};

namespace {

// Destroying detaches the source and frees its Expiry, so it cannot fire with a stale owner
// pointer; the unref then gives up the entry's own reference.
void drop_timer(GSource* timer)
{
    g_source_destroy(timer);
    g_source_unref(timer);
}

}

PendingAnswers::PendingAnswers(std::chrono::milliseconds limit, size_t part_size)
    : m_limit(limit)
    , m_part_size(part_size == 0 ? default_part_size : part_size)
{
}

PendingAnswers::~PendingAnswers()
{
    clear();
}

std::string PendingAnswers::put(std::string bytes)
{
    if (sodium_init() < 0)
        abort(); // no random source: a guessable token would hand a file to whoever guesses
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char hex[sizeof random * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    std::string token = hex;

    Entry entry;
    // The string object goes on the heap because a short string keeps its characters inside
    // itself, and the GBytes needs an address that stays put.
    auto* kept = new std::string(std::move(bytes));
    entry.bytes = g_bytes_new_with_free_func(kept->data(), kept->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, kept);
    entry.timer = g_timeout_source_new(static_cast<guint>(m_limit.count()));
    g_source_set_callback(entry.timer, &PendingAnswers::expire, new Expiry { this, token }, [](gpointer data) { delete static_cast<Expiry*>(data); });
    g_source_attach(entry.timer, g_main_context_get_thread_default());
    m_answers.emplace(token, std::move(entry));
    return token;
}

gboolean PendingAnswers::expire(gpointer data)
{
    auto* expiry = static_cast<Expiry*>(data);
    // The timer ends with this call; the entry lets go of its reference as it goes.
    auto found = expiry->owner->m_answers.find(expiry->token);
    if (found != expiry->owner->m_answers.end()) {
        // Only the entry's reference is dropped here: GLib still holds its own during the
        // dispatch, and G_SOURCE_REMOVE makes it destroy the source and free the Expiry.
        g_source_unref(found->second.timer);
        g_bytes_unref(found->second.bytes);
        expiry->owner->m_answers.erase(found);
    }
    return G_SOURCE_REMOVE;
}

GBytesHandle PendingAnswers::take(std::string_view token, size_t part)
{
    auto found = m_answers.find(std::string(token));
    if (found == m_answers.end() || found->second.next_part != part)
        return nullptr;
    Entry& entry = found->second;
    size_t size = g_bytes_get_size(entry.bytes);
    // With 7 bytes and a part size of 3, parts 0, 1 and 2 start at 0, 3 and 6 and hold 3, 3 and 1
    // bytes; an empty answer gives offset 0, length 0.
    size_t offset = std::min(part * m_part_size, size);
    GBytesHandle piece(g_bytes_new_from_bytes(entry.bytes, offset, std::min(m_part_size, size - offset)));
    entry.next_part = part + 1;
    if (entry.next_part >= parts_of(size)) {
        drop_timer(entry.timer);
        g_bytes_unref(entry.bytes);
        m_answers.erase(found);
    } else {
        // The limit runs from the last part asked for: a slow page reading a large answer keeps it.
        g_source_set_ready_time(entry.timer, g_get_monotonic_time() + std::chrono::microseconds(m_limit).count());
    }
    return piece;
}

void PendingAnswers::clear()
{
    for (auto& [token, entry] : m_answers) {
        drop_timer(entry.timer);
        g_bytes_unref(entry.bytes);
    }
    m_answers.clear();
}

}
