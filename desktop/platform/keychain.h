#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace drive {

// A failure of the credential store, with the store's own message (never a secret).
struct KeychainError {
    enum class Kind : uint8_t {
        Unavailable, // no credential store for this process, or it cannot do the operation
        Refused,     // every other failure: locked, access denied, a prompt would be needed, ...
    };

    Kind kind = Kind::Refused;
    std::string message;

    static KeychainError unavailable(std::string message) { return { Kind::Unavailable, std::move(message) }; }
    static KeychainError refused(std::string message) { return { Kind::Refused, std::move(message) }; }

    // The variant name and the message quoted in parentheses, debug style: double quotes, with
    // quotes, backslashes and control characters escaped. Unavailable("no bus").
    std::string to_string() const;
};

template<typename T>
using KeychainResult = std::expected<T, KeychainError>;

// One credential entry (service name and user name are fixed when it is opened) holding one
// secret text. Implementations are safe to call from several threads.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;

    // The secret, or nothing when the entry does not exist.
    virtual KeychainResult<std::optional<std::string>> get() = 0;
    // Creates the entry or replaces its secret.
    virtual KeychainResult<void> set(std::string_view secret) = 0;
    // Removes the entry; a missing entry is success.
    virtual KeychainResult<void> remove() = 0;
};

}
