#pragma once

// Compact JSON written straight into a string: the status records are written hundreds of
// times a second, where building a document first costs more than the rest of the work. The
// text equals write_json() of the same values (nlohmann's escaping; invalid UTF-8 replaced).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drive {

class JsonText {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; the value follows with one of the writers below.
    void key(std::string_view name);
    // The same for a fixed key of plain ASCII that needs no escaping (the records' own keys).
    void plain_key(std::string_view name);

    void string(std::string_view text);
    void number(int64_t value);
    void number(uint64_t value);
    void number(uint32_t value) { number(uint64_t(value)); }
    void boolean(bool value);
    void null();
    // A value already written as JSON text.
    void raw(std::string_view json);
    void reserve(size_t bytes);

    std::string const& text() const { return m_text; }
    std::string take() { return std::move(m_text); }

private:
    void separate();
    void write_string(std::string_view text);

    std::string m_text;
    std::vector<bool> m_first; // per open container: nothing written in it yet
    bool m_after_key = false;
};

}
