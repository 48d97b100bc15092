/*
 * Appends JSON tokens to one string, with no document built. The value and key writers first go
 * through separate(), which settles the comma from two pieces of state: a stack with one flag per
 * open container and a flag set by the key writers. Callers must pair each begin with its end and
 * follow each key with one value.
 */
#include "desktop/sync/json_text.h"

#include <charconv>

#include "core/util/json.h"
#include "core/util/utf8.h"

namespace drive {

void JsonText::separate()
{
    // A value right after its key takes no comma and leaves the container's flag alone. In
    // {"a":1,"b":2} key a clears the flag, 1 only resets m_after_key, and key b finds the flag
    // false and writes the comma.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back())
            m_text.push_back(',');
        m_first.back() = false;
    }
}

void JsonText::begin_object()
{
    separate();
    m_text.push_back('{');
    // Pushed only after separate(), which has to work on the parent's flag.
    m_first.push_back(true);
}

void JsonText::end_object()
{
    m_text.push_back('}');
    m_first.pop_back();
}

void JsonText::begin_array()
{
    separate();
    m_text.push_back('[');
    m_first.push_back(true);
}

void JsonText::end_array()
{
    m_text.push_back(']');
    m_first.pop_back();
}

void JsonText::key(std::string_view name)
{
    separate();
    write_string(name);
    m_text.push_back(':');
    m_after_key = true;
}

void JsonText::plain_key(std::string_view name)
{
    separate();
    m_text.push_back('"');
    m_text.append(name);
    m_text += "\":";
    m_after_key = true;
}

void JsonText::string(std::string_view text)
{
    separate();
    write_string(text);
}

void JsonText::write_string(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Kept so that a text found to be invalid can be cut off again.
    size_t const start = m_text.size();
    m_text.push_back('"');
    size_t plain_start = 0;
    bool ascii = true;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = uint8_t(text[i]);
        // Plain bytes are only counted here; the run is copied in one append when an escape or the
        // end is reached.
        if (c >= 0x20 && c != '"' && c != '\\') {
            ascii = ascii && c < 0x80;
            continue;
        }
        m_text.append(text.substr(plain_start, i - plain_start));
        plain_start = i + 1;
        switch (c) {
        case '"':
            m_text += "\\\"";
            break;
        case '\\':
            m_text += "\\\\";
            break;
        case '\b':
            m_text += "\\b";
            break;
        case '\f':
            m_text += "\\f";
            break;
        case '\n':
            m_text += "\\n";
            break;
        case '\r':
            m_text += "\\r";
            break;
        case '\t':
            m_text += "\\t";
            break;
        default:
            m_text += "\\u00";
            m_text.push_back(hex[c >> 4]);
            m_text.push_back(hex[c & 0xF]);
        }
    }
    m_text.append(text.substr(plain_start));
    m_text.push_back('"');
    if (ascii || is_valid_utf8(text))
        return;
    // Rare (a path from disk); the general writer's replacement rule is the one to match.
    m_text.resize(start);
    m_text += write_json(OrderedJson(std::string(text)));
}

void JsonText::number(int64_t value)
{
    separate();
    // The longest value, the lowest int64_t, takes 20 characters, so to_chars cannot run out of
    // room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    m_text.append(buffer, end);
}

void JsonText::number(uint64_t value)
{
    separate();
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    m_text.append(buffer, end);
}

void JsonText::boolean(bool value)
{
    separate();
    m_text += value ? "true" : "false";
}

void JsonText::null()
{
    separate();
    m_text += "null";
}

void JsonText::reserve(size_t bytes) { m_text.reserve(bytes); }

void JsonText::raw(std::string_view json)
{
    separate();
    m_text.append(json);
}

}
