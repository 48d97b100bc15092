/*
 * Keeps a table of how many handles each database file has and which thread, if any, has taken it.
 * A Registration raises the count and an Exclusive sets the mark; their destructors undo this, and
 * an empty key means there is nothing to undo. One mutex guards the table, and one condition
 * variable wakes threads waiting for a taken file.
 */
#include "core/store/open_handles.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace drive {

namespace {

struct FileState {
    int count = 0;
    std::optional<std::thread::id> taken_by; // the thread holding the file's Exclusive
};

struct Registry {
    std::mutex mutex;
    std::condition_variable released;                // an Exclusive was let go
    std::unordered_map<std::string, FileState> files; // guarded by mutex

    // Waits, with `guard` on mutex, until no other thread holds the file.
    FileState& wait_for_file(std::unique_lock<std::mutex>& guard, std::string const& key)
    {
        auto const self = std::this_thread::get_id();
        // Searches the map anew at each check, since the mutex is free during the wait and the
        // entry may be gone. The taking thread passes, or it would wait for itself.
        released.wait(guard, [&] {
            auto found = files.find(key);
            return found == files.end() || !found->second.taken_by || *found->second.taken_by == self;
        });
        return files[key];
    }

    // Must be called with the mutex held.
    void forget_if_unused(std::string const& key)
    {
        auto found = files.find(key);
        if (found != files.end() && found->second.count <= 0 && !found->second.taken_by)
            files.erase(found);
    }
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}

int OpenHandles::count(std::string const& key)
{
    auto& files = registry();
    std::lock_guard guard(files.mutex);
    auto found = files.files.find(key);
    return found == files.files.end() ? 0 : found->second.count;
}

std::string OpenHandles::key_of(std::filesystem::path const& path)
{
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    // This fallback resolves no symbolic links; if it fails too, the path is used as given.
    if (error)
        canonical = std::filesystem::absolute(path, error).lexically_normal();
    return error ? path.string() : canonical.string();
}

OpenHandles::Registration::Registration(std::string key)
    : m_key(std::move(key))
{
    auto& files = registry();
    std::unique_lock guard(files.mutex);
    ++files.wait_for_file(guard, m_key).count;
}

OpenHandles::Registration::~Registration() { release(); }

OpenHandles::Registration::Registration(Registration&& other) noexcept
    : m_key(std::move(other.m_key))
{
    // A moved-from string has no promised content; left uncleared, both objects could lower the
    // count.
    other.m_key.clear();
}

OpenHandles::Registration& OpenHandles::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        release();
        m_key = std::move(other.m_key);
        other.m_key.clear();
    }
    return *this;
}

void OpenHandles::Registration::release()
{
    if (m_key.empty())
        return;
    auto& files = registry();
    std::lock_guard guard(files.mutex);
    if (auto found = files.files.find(m_key); found != files.files.end()) {
        // Nobody is notified, because take refuses a nonzero count at once and does not wait for
        // it to fall.
        --found->second.count;
        files.forget_if_unused(m_key);
    }
    m_key.clear();
}

std::optional<OpenHandles::Exclusive> OpenHandles::Exclusive::take(std::string key)
{
    auto& files = registry();
    std::unique_lock guard(files.mutex);
    auto& file = files.wait_for_file(guard, key);
    // After the wait, taken_by can only name this thread, so a second take by the holder is
    // refused too.
    if (file.count > 0 || file.taken_by) {
        files.forget_if_unused(key);
        return std::nullopt;
    }
    file.taken_by = std::this_thread::get_id();
    return Exclusive(std::move(key));
}

OpenHandles::Exclusive::Exclusive(Exclusive&& other) noexcept
    : m_key(std::move(other.m_key))
{
    other.m_key.clear();
}

OpenHandles::Exclusive::~Exclusive()
{
    if (m_key.empty())
        return;
    auto& files = registry();
    {
        std::lock_guard guard(files.mutex);
        if (auto found = files.files.find(m_key); found != files.files.end()) {
            found->second.taken_by.reset();
            files.forget_if_unused(m_key);
        }
    }
    // Waiters for different files share this condition variable, so waking just one could pick a
    // thread whose file is still taken.
    files.released.notify_all();
}

}
