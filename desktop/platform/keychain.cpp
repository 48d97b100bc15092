/*
 * Renders a credential store error as text, with its message escaped so that line breaks and
 * control characters cannot split it.
 */
#include "desktop/platform/keychain.h"

#include <cstdio>

namespace drive {

namespace {

std::string debug_quoted(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", unsigned(static_cast<unsigned char>(c)));
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

}

std::string KeychainError::to_string() const
{
    return std::string(kind == Kind::Unavailable ? "Unavailable" : "Refused") + "(" + debug_quoted(message) + ")";
}

}
