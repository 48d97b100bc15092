#include "desktop/provider/providers.h"

namespace drive {

Providers::Providers(std::filesystem::path group_container)
    : m_group_container(std::move(group_container))
{
}

std::shared_ptr<Provider const> Providers::insert(Provider provider)
{
    auto shared = std::make_shared<Provider const>(std::move(provider));
    std::lock_guard guard(m_lock);
    m_providers[shared->root_key] = shared;
    return shared;
}

std::shared_ptr<Provider const> Providers::get(std::string const& root_key) const
{
    std::lock_guard guard(m_lock);
    auto found = m_providers.find(root_key);
    return found == m_providers.end() ? nullptr : found->second;
}

std::shared_ptr<Provider const> Providers::remove(std::string const& root_key)
{
    std::lock_guard guard(m_lock);
    auto found = m_providers.find(root_key);
    if (found == m_providers.end())
        return nullptr;
    auto provider = std::move(found->second);
    m_providers.erase(found);
    return provider;
}

std::vector<std::shared_ptr<Provider const>> Providers::list() const
{
    std::lock_guard guard(m_lock);
    std::vector<std::shared_ptr<Provider const>> providers;
    providers.reserve(m_providers.size());
    for (auto const& [key, provider] : m_providers)
        providers.push_back(provider);
    return providers;
}

void Providers::signal(std::string const& root_key)
{
    std::function<void(std::string const&)> reprojector;
    {
        std::lock_guard guard(m_lock);
        reprojector = m_reprojector;
    }
    // Called outside the lock: the re-projection reads the registry itself.
    if (reprojector)
        reprojector(root_key);
}

void Providers::set_reprojector(std::function<void(std::string const& root_key)> reprojector)
{
    std::lock_guard guard(m_lock);
    m_reprojector = std::move(reprojector);
}

}
