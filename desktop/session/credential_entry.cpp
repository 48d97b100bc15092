/*
 * Opens one Secret Service connection on first use and gives out a new backend object for each
 * call, all on that connection.
 */
#include "desktop/session/credential_entry.h"

#include <string>

namespace drive {

KeychainConnection::KeychainConnection(SecretServiceSettings settings)
    : m_settings(settings)
{
}

KeychainResult<std::shared_ptr<KeychainBackend>> KeychainConnection::credential_entry(std::string_view service, std::string_view user)
{
    std::lock_guard lock(m_lock);
    // An empty optional means not tried yet; a failed attempt fills it too.
    if (!m_connection)
        m_connection = SecretServiceConnection::open(m_settings);
    if (!*m_connection)
        return std::unexpected(KeychainError::unavailable(m_connection->error().message));
    return std::make_shared<SecretServiceBackend>(**m_connection, std::string(service), std::string(user));
}

}
