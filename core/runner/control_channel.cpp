/*
 * Joins many senders to one receiver through a shared state that both ends own. The sender count
 * and the receiver flag, changed under the state's lock, tell each end when the other is gone.
 * Sending appends and wakes the receiver, which takes commands oldest first.
 */
#include "core/runner/control_channel.h"

namespace drive {

CommandSender::CommandSender(std::shared_ptr<detail::ChannelState> state)
    : m_state(std::move(state))
{
    std::lock_guard guard(m_state->lock);
    ++m_state->senders;
}

CommandSender::CommandSender(CommandSender const& other)
    : CommandSender(other.m_state)
{
}

CommandSender& CommandSender::operator=(CommandSender const& other)
{
    // On self-assignment release() would empty m_state, and the lock below would then dereference
    // null.
    if (this != &other) {
        release();
        m_state = other.m_state;
        std::lock_guard guard(m_state->lock);
        ++m_state->senders;
    }
    return *this;
}

// The sender's place in the count moves with the pointer: the count stays as it was, and the
// emptied source releases nothing.
CommandSender::CommandSender(CommandSender&& other) noexcept
    : m_state(std::move(other.m_state))
{
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release()
{
    if (!m_state)
        return;
    {
        std::lock_guard guard(m_state->lock);
        --m_state->senders;
    }
    // The receiver's wait also ends at zero senders, so it must be woken to test the new count;
    // without this an unlimited wait could outlast the last sender.
    m_state->ready.notify_all();
    m_state.reset();
}

bool CommandSender::send(ControlCommand command) const
{
    if (!m_state)
        return false;
    {
        std::lock_guard guard(m_state->lock);
        if (!m_state->receiver_open)
            return false;
        m_state->queue.push_back(command);
    }
    m_state->ready.notify_all();
    return true;
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::ChannelState> state)
    : m_state(std::move(state))
{
}

// A moved-from receiver has no state to close. Otherwise later sends return false and commands
// still queued are dropped.
CommandReceiver::~CommandReceiver()
{
    if (!m_state)
        return;
    std::lock_guard guard(m_state->lock);
    m_state->receiver_open = false;
    m_state->queue.clear();
}

Received CommandReceiver::receive(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop)
{
    std::unique_lock guard(m_state->lock);
    auto ready = [&] { return !m_state->queue.empty() || m_state->senders == 0; };
    // False means the time ran out or the stop fired, so the stop is tested first below; without a
    // timeout only a stop gives false.
    bool arrived = !timeout ? m_state->ready.wait(guard, stop, ready) : m_state->ready.wait_for(guard, stop, *timeout, ready);
    if (stop.stop_requested())
        return { ReceiveStatus::Stopped, ControlCommand::Stop };
    if (!arrived)
        return { ReceiveStatus::Timeout, ControlCommand::Wake };
    // The wait succeeded with an empty queue, so no sender is left. Commands queued before the
    // last one went are delivered first.
    if (m_state->queue.empty())
        return { ReceiveStatus::Closed, ControlCommand::Wake };
    auto command = m_state->queue.front();
    m_state->queue.pop_front();
    return { ReceiveStatus::Command, command };
}

std::pair<CommandSender, CommandReceiver> command_channel()
{
    auto state = std::make_shared<detail::ChannelState>();
    return { CommandSender(state), CommandReceiver(state) };
}

}
