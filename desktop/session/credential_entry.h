#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "desktop/platform/keychain.h"
#include "desktop/platform/secret_service.h"

namespace drive {

// The service name of the session's credential entry; its user name is the API base.
inline constexpr std::string_view credential_service_name = "com.velmora.drive";

// The process's way to the credential store: one per process, made by the shell and handed to
// the secret store. The first credential_entry connects to the Secret Service (once, bounded by
// the settings' call time-out); a failed connection is remembered and every later call is
// Unavailable with the same message, so a missing keyring costs one time-out per process.
class KeychainConnection {
public:
    explicit KeychainConnection(SecretServiceSettings settings = {});

    KeychainConnection(KeychainConnection const&) = delete;
    KeychainConnection& operator=(KeychainConnection const&) = delete;

    // The entry for (service, user) on the one connection.
    KeychainResult<std::shared_ptr<KeychainBackend>> credential_entry(std::string_view service, std::string_view user);

private:
    SecretServiceSettings const m_settings;
    std::mutex m_lock; // held while connecting, so concurrent first calls connect once
    std::optional<KeychainResult<std::shared_ptr<SecretServiceConnection>>> m_connection; // guarded by m_lock
};

}
