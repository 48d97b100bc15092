/*
 * Funnels every kind of answer through one atomic exchange, whose first caller alone hands its
 * answer to the sender.
 */
#include "desktop/platform/host/call_reply.h"

#include <utility>

#include "core/util/json.h"

namespace drive {

CallReply::CallReply(Sender sender)
    : m_sender(std::move(sender))
{
}

CallReply::~CallReply()
{
    reject(unanswered_call_message);
}

bool CallReply::answer(CallAnswer answer)
{
    if (m_answered.exchange(true))
        return false;
    // Moved to a local so that what the sender captured is let go when this call ends, not when
    // the reply is destroyed.
    auto sender = std::move(m_sender);
    if (sender)
        sender(std::move(answer));
    return true;
}

bool CallReply::resolve_json(std::string json_text)
{
    return answer({ CallAnswer::Kind::Json, std::move(json_text) });
}

bool CallReply::resolve_bytes(std::string bytes)
{
    return answer({ CallAnswer::Kind::Bytes, std::move(bytes) });
}

bool CallReply::reject_json(std::string json_value_text)
{
    return answer({ CallAnswer::Kind::Rejection, std::move(json_value_text) });
}

bool CallReply::reject(std::string_view message)
{
    // Only saves writing JSON for a late answer; the exchange in answer() still decides.
    if (m_answered.load())
        return false;
    return reject_json(write_json(OrderedJson(std::string(message))));
}

std::string command_not_found_message(std::string_view name)
{
    std::string message = "Command ";
    message += name;
    message += " not found";
    return message;
}

}
