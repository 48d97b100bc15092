#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace drive {

// Objects the application shares with every handler, command and background task, one per
// type, found by their type. A state is registered once and never replaced: handlers that hold
// one may keep using it for the life of the process.
class SharedStates {
public:
    // Registers `state` as the one object of type T. False (and nothing changes) when one is
    // registered already.
    template<typename T>
    bool manage(std::shared_ptr<T> state)
    {
        std::lock_guard lock(m_lock);
        return m_states.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // The object of type T, or null before it is registered.
    template<typename T>
    std::shared_ptr<T> find() const
    {
        std::lock_guard lock(m_lock);
        auto found = m_states.find(std::type_index(typeid(T)));
        if (found == m_states.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex m_lock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states; // guarded by m_lock
};

}
