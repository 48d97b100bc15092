#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/keychain.h"

namespace drive {

// The entry's schema name, the attribute names and the label the keyring shows.
inline constexpr char const* secret_schema_name = "com.velmora.drive";
inline constexpr char const* secret_service_attribute = "service";
inline constexpr char const* secret_username_attribute = "username";
inline constexpr char const* secret_item_label = "Tarvik Drive";

struct SecretServiceSettings {
    // The longest one call may take, connecting included. Past it the call is cancelled and
    // counts as Unavailable: a bus that never answers would otherwise hold it for 25 s.
    std::chrono::milliseconds call_timeout { std::chrono::seconds(5) };
};

// A connection of our own to the Secret Service on the session bus (the address the process
// sees when opening; nothing is shared with other users of the bus in this process). Never
// interactive: it never asks the service to unlock anything, and a prompt the service asks for
// is refused instead of shown. Calls through it are serialised.
class SecretServiceConnection {
public:
    // Connects and opens a transfer session. Unavailable when there is no session bus, no
    // Secret Service on it, or no answer within the call time-out.
    static KeychainResult<std::shared_ptr<SecretServiceConnection>> open(SecretServiceSettings const& settings = {});

    ~SecretServiceConnection();
    SecretServiceConnection(SecretServiceConnection const&) = delete;
    SecretServiceConnection& operator=(SecretServiceConnection const&) = delete;

    std::chrono::milliseconds call_timeout() const { return m_call_timeout; }

    struct Handles;

private:
    friend class SecretServiceBackend;
    SecretServiceConnection(std::unique_ptr<Handles> handles, std::chrono::milliseconds call_timeout);

    std::mutex m_call_lock; // held for the whole of one backend call
    std::unique_ptr<Handles> const m_handles;
    std::chrono::milliseconds const m_call_timeout;
};

// The credential entry as one item of the Secret Service's default collection, found by the
// attributes "service" and "username" of the schema "com.velmora.drive" and labelled
// "Tarvik Drive". No default collection is Unavailable; a locked default collection or item is
// Refused (nothing is read, nothing prompts). Each call is bounded by the connection's call
// time-out.
class SecretServiceBackend final : public KeychainBackend {
public:
    SecretServiceBackend(std::shared_ptr<SecretServiceConnection> connection, std::string service, std::string username);

    KeychainResult<std::optional<std::string>> get() override;
    KeychainResult<void> set(std::string_view secret) override;
    KeychainResult<void> remove() override;

private:
    std::shared_ptr<SecretServiceConnection> const m_connection;
    std::string const m_service;
    std::string const m_username;
};

}
