/*
 * Builds the sync core's errors and turns them into display text. The constructor is private, so
 * errors start in the factories: each fixes the kind, and those with more to carry than a message
 * then fill in a field of their own. Later, to_string switches on the kind to choose a prefix for
 * the stored message or to draw on the other fields.
 */
#include "core/util/core_error.h"

#include <cerrno>

namespace drive {

std::string HttpError::to_string() const
{
    std::string text = "http " + std::to_string(status) + " " + code;
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

CoreError CoreError::io(std::error_code code)
{
    return io(code, code.message());
}

CoreError CoreError::io(std::error_code code, std::string message)
{
    CoreError error(Kind::Io, std::move(message));
    error.m_io_code = code;
    return error;
}

CoreError CoreError::from_errno(int error_number)
{
    // An errno value belongs to the generic category, so ENOENT gets the matching system text and
    // compares equal to the condition tested in is_not_found_io.
    return io(std::error_code(error_number, std::generic_category()));
}

CoreError CoreError::database(int sqlite_code, std::string message)
{
    CoreError error(Kind::Database, std::move(message));
    error.m_sqlite_code = sqlite_code;
    return error;
}

// These store the text bare. The prefix is added by to_string, so a caller that included it would
// see it twice.
CoreError CoreError::serialization(std::string message) { return CoreError(Kind::Serialization, std::move(message)); }
CoreError CoreError::invalid_hash(std::string text) { return CoreError(Kind::InvalidHash, std::move(text)); }
CoreError CoreError::invalid_id(std::string text) { return CoreError(Kind::InvalidId, std::move(text)); }
CoreError CoreError::invalid_value(std::string text) { return CoreError(Kind::InvalidValue, std::move(text)); }
CoreError CoreError::chunking(std::string text) { return CoreError(Kind::Chunking, std::move(text)); }
CoreError CoreError::remote(std::string text) { return CoreError(Kind::Remote, std::move(text)); }
CoreError CoreError::not_found(std::string text) { return CoreError(Kind::NotFound, std::move(text)); }
CoreError CoreError::store_changed() { return CoreError(Kind::StoreChanged, {}); }
CoreError CoreError::offline(std::string text) { return CoreError(Kind::Offline, std::move(text)); }
CoreError CoreError::signed_out(std::string reason) { return CoreError(Kind::SignedOut, std::move(reason)); }
CoreError CoreError::cancelled(std::string text) { return CoreError(Kind::Cancelled, std::move(text)); }
CoreError CoreError::tls(std::string text) { return CoreError(Kind::Tls, std::move(text)); }
CoreError CoreError::protocol(std::string text) { return CoreError(Kind::Protocol, std::move(text)); }

CoreError CoreError::identity_mismatch(std::string expected, std::string found)
{
    // The expected identity takes the message field and the found one its own, while the display
    // text names them the other way round: expected "a" and found "b" read "store belongs to b,
    // not a".
    CoreError error(Kind::IdentityMismatch, std::move(expected));
    error.m_found = std::move(found);
    return error;
}

CoreError CoreError::http(HttpError http_error)
{
    CoreError error(Kind::Http, {});
    // Copies of the error share this one payload, which is const so that no holder can change it
    // for the others. The pointer stays null for other kinds, and the header's Http queries rely
    // on that.
    error.m_http = std::make_shared<HttpError const>(std::move(http_error));
    return error;
}

bool CoreError::is_not_found_io() const
{
    // The code is compared with a portable condition, so a system-category code of the same
    // meaning matches as well as a generic one.
    return m_kind == Kind::Io && m_io_code == std::errc::no_such_file_or_directory;
}

std::string CoreError::to_string() const
{
    switch (m_kind) {
    case Kind::Io:
        return "io: " + m_message;
    case Kind::Database:
        return "database: " + m_message;
    case Kind::Serialization:
        return "serialization: " + m_message;
    case Kind::InvalidHash:
        return "invalid hash: " + m_message;
    case Kind::InvalidId:
        return "invalid id: " + m_message;
    case Kind::InvalidValue:
        return "invalid value: " + m_message;
    case Kind::Chunking:
        return "chunking: " + m_message;
    case Kind::Remote:
        return "remote: " + m_message;
    case Kind::NotFound:
        return "not found: " + m_message;
    case Kind::IdentityMismatch:
        return "store belongs to " + m_found + ", not " + m_message;
    case Kind::StoreChanged:
        return "store changed since it was read";
    case Kind::Offline:
        return "offline: " + m_message;
    case Kind::Http:
        // A moved-from error keeps its kind but has given up its payload, so the pointer is tested
        // before use.
        return m_http ? m_http->to_string() : std::string("http");
    case Kind::SignedOut:
        return "signed out: " + m_message;
    case Kind::Cancelled:
        return "cancelled: " + m_message;
    case Kind::Tls:
        return "secure connection failed: " + m_message;
    case Kind::Protocol:
        return "protocol error: " + m_message;
    }
    // Reached just for a value outside the enumeration. Without a default case, compilers can warn
    // when a new kind is not handled above.
    return m_message;
}

std::string_view kind_name(CoreError::Kind kind)
{
    // Indexed by the enum's value, so the order must match the declaration of Kind: Http is 12 and
    // its name stands at index 12. A new kind needs its name at the same position.
    static constexpr std::string_view names[] = {
        "Io", "Database", "Serialization", "InvalidHash", "InvalidId", "InvalidValue", "Chunking",
        "Remote", "NotFound", "IdentityMismatch", "StoreChanged", "Offline", "Http", "SignedOut", "Cancelled", "Tls",
        "Protocol",
    };
    return names[static_cast<size_t>(kind)];
}

}
