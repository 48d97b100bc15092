#include "core/store/open_handles.h"

#include <unordered_map>

namespace drive {

namespace {

struct Registry {
    std::recursive_mutex mutex;
    std::unordered_map<std::string, int> counts; // guarded by mutex
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}

std::unique_lock<std::recursive_mutex> OpenHandles::lock()
{
    return std::unique_lock(registry().mutex);
}

int OpenHandles::count(std::string const& key)
{
    auto guard = lock();
    auto it = registry().counts.find(key);
    return it == registry().counts.end() ? 0 : it->second;
}

std::string OpenHandles::key_of(std::filesystem::path const& path)
{
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    if (error)
        canonical = std::filesystem::absolute(path, error).lexically_normal();
    return error ? path.string() : canonical.string();
}

OpenHandles::Registration::Registration(std::string key)
    : m_key(std::move(key))
{
    auto guard = lock();
    ++registry().counts[m_key];
}

OpenHandles::Registration::~Registration() { release(); }

OpenHandles::Registration::Registration(Registration&& other) noexcept
    : m_key(std::move(other.m_key))
{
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
    auto guard = lock();
    auto it = registry().counts.find(m_key);
    if (it != registry().counts.end() && --it->second <= 0)
        registry().counts.erase(it);
    m_key.clear();
}

}
