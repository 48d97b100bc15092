/*
 * Reads, writes and deletes one session secret across two places, a credential backend fixed at
 * construction and a fallback file. A read looks at the file first, because a write the backend
 * refused leaves the newest secret there while the entry may still hold an older one. Outcomes are
 * recorded in the mode, which should_retry combines with the time of the last read. The two
 * mutexes guard only those two values, are never held together and are not held during backend or
 * file calls.
 */
#include "desktop/session/secret_store.h"

#include <cstdio>

#include "core/fs/file_io.h"
#include "core/util/utf8.h"
#include "desktop/platform/data_folder.h"
#include "desktop/session/credential_entry.h"

namespace drive {

namespace {

std::filesystem::path temporary_path_of(std::filesystem::path const& fallback_path)
{
    auto temporary = fallback_path;
    temporary.replace_extension("tmp");
    return temporary;
}

std::shared_ptr<KeychainBackend> take_backend(KeychainResult<std::shared_ptr<KeychainBackend>>& backend)
{
    if (!backend) {
        std::string line = "keychain unavailable, keeping the session in a file: " + backend.error().to_string() + "\n";
        std::fputs(line.c_str(), stderr);
        return nullptr;
    }
    return std::move(*backend);
}

}

SecretStore::SecretStore(std::string_view api_base, std::filesystem::path fallback_path, KeychainConnection& connection)
    : SecretStore(std::move(fallback_path), connection.credential_entry(credential_service_name, api_base))
{
}

// The temporary path and the starting mode are computed from members set earlier, so the order of
// declaration in the class matters.
SecretStore::SecretStore(std::filesystem::path fallback_path, KeychainResult<std::shared_ptr<KeychainBackend>> backend,
    MonotonicClock clock)
    : m_fallback_path(std::move(fallback_path))
    , m_temporary_path(temporary_path_of(m_fallback_path))
    , m_backend(take_backend(backend))
    , m_clock(std::move(clock))
    , m_mode(m_backend ? SessionStorage::Keychain : SessionStorage::File)
{
}

SessionStorage SecretStore::mode() const
{
    std::lock_guard lock(m_mode_lock);
    return m_mode;
}

void SecretStore::set_mode(SessionStorage mode)
{
    std::lock_guard lock(m_mode_lock);
    m_mode = mode;
}

bool SecretStore::should_retry() const
{
    if (mode() != SessionStorage::Locked)
        return false;
    std::lock_guard lock(m_attempt_lock);
    return !m_last_attempt || m_clock() - *m_last_attempt >= keychain_retry_interval;
}

std::optional<std::string> SecretStore::read_fallback() const
{
    auto text = read_whole_file(m_fallback_path);
    if (!text || text->empty() || !is_valid_utf8(*text))
        return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> SecretStore::read()
{
    {
        // Stamped before the backend is asked, so the retry interval runs from the start of a
        // read.
        std::lock_guard lock(m_attempt_lock);
        m_last_attempt = m_clock();
    }
    auto file_secret = read_fallback();
    if (file_secret) {
        if (!m_backend) {
            set_mode(SessionStorage::File);
            return file_secret;
        }
        // The file goes only once the entry is known to hold the same bytes.
        if (m_backend->set(*file_secret)) {
            // The result can be an error, no entry or a text, and only an equal text lets the file
            // go.
            auto stored = m_backend->get();
            if (stored && *stored && **stored == *file_secret) {
                (void)remove_if_present(m_fallback_path);
                set_mode(SessionStorage::Keychain);
                return file_secret;
            }
        }
        // The file stays in use, and the next read tries the move again.
        set_mode(SessionStorage::File);
        return file_secret;
    }
    if (!m_backend) {
        set_mode(SessionStorage::File);
        return std::nullopt;
    }
    auto stored = m_backend->get();
    if (stored) {
        set_mode(SessionStorage::Keychain);
        return std::move(*stored);
    }
    // Only a refusal gives Locked, the one mode in which should_retry can return true.
    set_mode(stored.error().kind == KeychainError::Kind::Refused ? SessionStorage::Locked : SessionStorage::File);
    return std::nullopt;
}

Result<void> SecretStore::write(std::string_view secret)
{
    if (m_backend && m_backend->set(secret)) {
        (void)remove_if_present(m_fallback_path);
        set_mode(SessionStorage::Keychain);
        return {};
    }
    // Either of the two file steps can return early with an error, before the mode is changed.
    if (m_fallback_path.has_parent_path())
        TRY(ensure_private_folder(m_fallback_path.parent_path()));
    TRY(write_file_replacing(m_temporary_path, m_fallback_path, secret));
    set_mode(SessionStorage::File);
    return {};
}

void SecretStore::remove()
{
    if (m_backend) {
        (void)m_backend->remove();
        set_mode(SessionStorage::Keychain);
    }
    (void)remove_if_present(m_fallback_path);
    // A temporary left by a failed write holds a secret too.
    (void)remove_if_present(m_temporary_path);
}

}
