#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "desktop/platform/keychain.h"
#include "desktop/session/session_records.h"

namespace drive {

class KeychainConnection;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How long a refused credential store is left alone before a read may ask it again.
inline constexpr std::chrono::seconds keychain_retry_interval { 10 };

// Keeps the one session secret (the text of a Stored). Its home is the credential entry; when
// that cannot be used it falls back to the file "session.json", and a secret found in that file
// is moved into the entry (only after reading it back byte for byte) as soon as the entry
// works. The fallback file and its temporary "session.tmp" are private (0600, never written
// through a link, flushed with their folder); no secret reaches an error text or standard
// error. read, write and remove may be called from several threads; the caller serialises what
// needs it.
class SecretStore {
public:
    // Opens the entry (service "com.velmora.drive", user `api_base`) through `connection`.
    SecretStore(std::string_view api_base, std::filesystem::path fallback_path, KeychainConnection& connection);

    // With the entry already opened, or the failure to open it: no backend for the life of
    // the store, mode "file", and one line on standard error: "keychain unavailable, keeping
    // the session in a file: " and the printed KeychainError. Never fails.
    SecretStore(std::filesystem::path fallback_path, KeychainResult<std::shared_ptr<KeychainBackend>> backend,
        MonotonicClock clock = std::chrono::steady_clock::now);

    SecretStore(SecretStore const&) = delete;
    SecretStore& operator=(SecretStore const&) = delete;

    // The secret, or nothing; never fails: every failure is an empty result and a mode. An
    // empty, unreadable or non-UTF-8 fallback file counts as none and is left in place.
    std::optional<std::string> read();

    // Into the entry when there is a backend and it takes it (the fallback file is then
    // deleted); otherwise into the fallback file through "session.tmp". Io only for the file.
    Result<void> write(std::string_view secret);

    // Deletes the entry (with a backend), the fallback file and any "session.tmp" left by a
    // failed write; every failure is ignored.
    void remove();

    // True only in mode "locked", when no read was tried yet or the last one is at least
    // keychain_retry_interval old.
    bool should_retry() const;

    SessionStorage mode() const;
    bool has_backend() const { return m_backend != nullptr; }
    std::filesystem::path const& fallback_path() const { return m_fallback_path; }

private:
    void set_mode(SessionStorage mode);
    // The fallback file's text; nothing for a missing, unreadable, empty or non-UTF-8 file.
    std::optional<std::string> read_fallback() const;

    std::filesystem::path const m_fallback_path;
    std::filesystem::path const m_temporary_path; // "session.tmp" beside it
    std::shared_ptr<KeychainBackend> const m_backend; // null: no credential store this process
    MonotonicClock const m_clock;

    mutable std::mutex m_attempt_lock;
    std::optional<std::chrono::steady_clock::time_point> m_last_attempt; // guarded by m_attempt_lock

    mutable std::mutex m_mode_lock;
    SessionStorage m_mode; // guarded by m_mode_lock
};

}
