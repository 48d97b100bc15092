/*
 * Stores and hands out update packages, lists the recorded update queries, and offers a sleep that
 * stopping can cut short. Each method holds m_lock while it touches the shared state.
 */
#include "devservice/service.h"

namespace drive::dev {

Reply DevService::get_package(std::string_view name)
{
    std::lock_guard lock(m_lock);
    auto it = m_packages.find(std::string(name));
    if (it == m_packages.end())
        return problem(404, "not_found", "no such package");
    return Reply(200, it->second, "application/octet-stream");
}

Reply DevService::dev_update_requests()
{
    std::lock_guard lock(m_lock);
    OrderedJson requests = OrderedJson::array();
    for (auto const& query : m_update_queries)
        requests.push_back(OrderedJson { { "query", query } });
    return json_reply(200, OrderedJson { { "requests", std::move(requests) } });
}

Reply DevService::dev_put_package(std::string_view name, std::string_view body)
{
    std::lock_guard lock(m_lock);
    m_packages[std::string(name)] = std::string(body);
    return empty_reply(204);
}

bool DevService::wait_unless_stopping(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_lock);
    // wait_for gives up m_lock while sleeping and returns the predicate's value, so true means the
    // duration ran out with m_stopping still unset.
    return !m_changed.wait_for(lock, duration, [this] { return m_stopping; });
}

}
