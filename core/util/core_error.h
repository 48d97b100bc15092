#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace drive {

struct RemoteNode;

// The payload of CoreError::Kind::Http: a service answer outside 200..299.
struct HttpError {
    uint16_t status = 0;
    std::string code;    // never empty: the problem code or the status's default code
    std::string detail;  // empty when the answer carried none
    std::shared_ptr<const RemoteNode> current;  // the service's present copy of the node, if sent

    // "http <status> <code>" followed by ": <detail>" when there is a detail.
    std::string to_string() const;
};

// The one error type of the sync core. Every fallible call returns a value or one of these;
// the variant can be asked for without formatting, and to_string() is what users see.
class CoreError {
public:
    enum class Kind : uint8_t {
        Io,
        Database,
        Serialization,
        InvalidHash,
        InvalidId,
        InvalidValue,
        Chunking,
        Remote,
        NotFound,
        IdentityMismatch,
        StoreChanged,
        Offline,
        Http,
        SignedOut,
        // The caller asked the work to stop (a drive being stopped, a pause, a closed file): not
        // a failure of the work, so it is never counted as one nor shown as offline.
        Cancelled,
        // The secure connection could not be made or kept (a certificate that does not verify,
        // a failed handshake): waiting does not mend it the way a passing outage mends.
        Tls,
        // The other side spoke something other than HTTP as this client speaks it.
        Protocol,
    };

    // An operating-system error; the message defaults to the system's own text for the code.
    static CoreError io(std::error_code code);
    static CoreError io(std::error_code code, std::string message);
    static CoreError from_errno(int error_number);
    static CoreError database(int sqlite_code, std::string message);
    static CoreError serialization(std::string message);
    static CoreError invalid_hash(std::string text);
    static CoreError invalid_id(std::string text);
    static CoreError invalid_value(std::string text);
    static CoreError chunking(std::string text);
    static CoreError remote(std::string text);
    static CoreError not_found(std::string text);
    static CoreError identity_mismatch(std::string expected, std::string found);
    static CoreError store_changed();
    static CoreError offline(std::string text);
    static CoreError http(HttpError error);
    static CoreError signed_out(std::string reason);
    static CoreError cancelled(std::string text);
    static CoreError tls(std::string text);
    static CoreError protocol(std::string text);

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }

    // The variant's own text without its prefix: the message, the payload text, the reason code.
    // For IdentityMismatch it is the expected identity.
    std::string const& message() const { return m_message; }
    // IdentityMismatch only: the identity found in the store.
    std::string const& found() const { return m_found; }
    // Io only.
    std::error_code io_code() const { return m_io_code; }
    bool is_not_found_io() const;
    // Database only: the SQLite result code.
    int sqlite_code() const { return m_sqlite_code; }
    // Http only; null for every other kind.
    HttpError const* http_error() const { return m_http.get(); }
    // An Http error with this status, or with this problem code (exact, case-sensitive).
    bool has_status(uint16_t status) const { return m_http && m_http->status == status; }
    bool has_code(std::string_view code) const { return m_http && m_http->code == code; }

    std::string to_string() const;

private:
    CoreError(Kind kind, std::string message)
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    std::string m_message;
    std::string m_found;
    std::error_code m_io_code;
    int m_sqlite_code = 0;
    std::shared_ptr<const HttpError> m_http;
};

std::string_view kind_name(CoreError::Kind kind);

}
