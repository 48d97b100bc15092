#pragma once

// The one-byte commands a drive's worker obeys, and the channel that carries them: many senders,
// one receiver; sending never blocks, receiving can wait with a limit or drain without waiting,
// and every wait ends at once when the worker's stop token fires.

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace drive {

enum class ControlCommand : uint8_t {
    Wake = 0,
    LocalChange = 1,
    RetryRefresh = 2,
    Pause = 3,
    Resume = 4,
    Stop = 5,
};

namespace detail {
struct ChannelState {
    std::mutex lock;
    std::condition_variable_any ready; // also woken by a receiver's stop token
    std::deque<ControlCommand> queue; // guarded by lock
    size_t senders = 0;               // guarded by lock
    bool receiver_open = true;        // guarded by lock
};
}

// Copyable; the channel counts as closed for the receiver once every sender is gone.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<detail::ChannelState> state);
    CommandSender(CommandSender const& other);
    CommandSender& operator=(CommandSender const& other);
    CommandSender(CommandSender&& other) noexcept;
    CommandSender& operator=(CommandSender&& other) noexcept;
    ~CommandSender();

    // False when the receiving end is gone.
    bool send(ControlCommand command) const;

private:
    void release();
    std::shared_ptr<detail::ChannelState> m_state;
};

enum class ReceiveStatus : uint8_t {
    Command,
    Timeout,
    Closed,  // every sender is gone and nothing is queued
    Stopped, // the receiver's stop token fired; it wins over queued commands
};

struct Received {
    ReceiveStatus status = ReceiveStatus::Timeout;
    ControlCommand command = ControlCommand::Wake;
};

class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<detail::ChannelState> state);
    CommandReceiver(CommandReceiver const&) = delete;
    CommandReceiver& operator=(CommandReceiver const&) = delete;
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    ~CommandReceiver();

    // Waits at most `timeout` (zero: returns at once); none: without limit. Stopped as soon as
    // `stop` fires, before and during the wait.
    Received receive(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop = {});
    Received try_receive(std::stop_token stop = {}) { return receive(std::chrono::milliseconds(0), std::move(stop)); }

private:
    std::shared_ptr<detail::ChannelState> m_state;
};

std::pair<CommandSender, CommandReceiver> command_channel();

}
