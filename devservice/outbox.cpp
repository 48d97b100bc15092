/*
 * Keeps sent messages in a bounded list in memory and renders them as JSON on request; adding and
 * listing take the same lock, so a listing never sees a half-made change.
 */
#include "devservice/outbox.h"

#include "devservice/wire.h"

namespace drive::dev {

void Outbox::add(Message message)
{
    std::lock_guard lock(m_lock);
    // Makes room before appending, so message 1001 pushes out the oldest and the size stays at
    // 1000.
    if (m_messages.size() >= 1000)
        m_messages.erase(m_messages.begin());
    m_messages.push_back(std::move(message));
}

OrderedJson Outbox::list(std::optional<std::string> const& to)
{
    std::lock_guard lock(m_lock);
    OrderedJson items = OrderedJson::array();
    for (auto const& message : m_messages) {
        if (to && message.to != *to)
            continue;
        OrderedJson item = OrderedJson::object();
        item["to"] = message.to;
        item["kind"] = message.kind;
        // An absent code or link is written as null, so every item has the same keys.
        item["code"] = message.code ? OrderedJson(*message.code) : OrderedJson(nullptr);
        item["link"] = message.link ? OrderedJson(*message.link) : OrderedJson(nullptr);
        item["sentAt"] = format_timestamp(message.sent_at);
        items.push_back(std::move(item));
    }
    return OrderedJson { { "items", std::move(items) } };
}

}
