/*
 * Stores one secret in an optional that get, set and remove share under a lock, with public fields
 * through which a test picks errors and reads call counts. A chosen error lasts until the test
 * resets it and leaves the stored secret untouched.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "desktop/platform/keychain.h"

namespace drive::test {

// An in-memory credential entry whose failures a test chooses.
class FakeKeychain final : public KeychainBackend {
public:
    KeychainResult<std::optional<std::string>> get() override
    {
        std::lock_guard lock(m_lock);
        ++get_calls;
        // The order decides when several are set: an error wins over a missing value, which wins
        // over a changed one.
        if (get_error)
            return std::unexpected(*get_error);
        if (read_back_missing)
            return std::optional<std::string>();
        // A stored "abc" reads back as "abc " with a space added; the stored value itself does not
        // change.
        if (read_back_differs && value)
            return *value + " ";
        return value;
    }

    KeychainResult<void> set(std::string_view secret) override
    {
        std::lock_guard lock(m_lock);
        ++set_calls;
        if (set_error)
            return std::unexpected(*set_error);
        value = std::string(secret);
        return {};
    }

    KeychainResult<void> remove() override
    {
        std::lock_guard lock(m_lock);
        if (remove_error)
            return std::unexpected(*remove_error);
        value.reset();
        return {};
    }

    // Set by the test while no call runs.
    std::optional<std::string> value;
    std::optional<KeychainError> get_error;
    std::optional<KeychainError> set_error;
    std::optional<KeychainError> remove_error;
    bool read_back_differs = false;
    bool read_back_missing = false;
    int get_calls = 0;
    int set_calls = 0;

private:
    std::mutex m_lock;
};

}
