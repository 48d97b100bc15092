/*
 * Writes an embedded file table out as C++ source, so that a program can carry the files as
 * constants. The text is built from the bottom up: byte arrays first, then the lists that refer to
 * them by name, then one data object, and last a function that returns the table. All but that
 * function sits in an unnamed namespace.
 */
#include "desktop/context/web_table_source.h"

namespace drive {

namespace {

// Appends `bytes` as C++ string literals of about 100 characters each. Non-printable bytes are
// written as three-digit octal escapes, which, unlike hexadecimal ones, never run into the
// character after them.
void append_literal(std::string& out, std::string_view bytes, std::string_view indent)
{
    out += indent;
    out += '"';
    size_t line = 0;
    for (unsigned char c : bytes) {
        // The compiler joins neighbouring literals, so a break changes nothing in the bytes. The
        // check comes before a character is added, so a line holds at most 103 characters: 99 and
        // one escape of four.
        if (line >= 100) {
            out += "\"\n";
            out += indent;
            out += '"';
            line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
            line += 1;
        } else {
            // Two bits, then three, then three: byte 255 becomes \377 and a line feed becomes
            // \012.
            char escape[5] = { '\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                static_cast<char>('0' + (c & 7)), 0 };
            out += escape;
            line += 4;
        }
    }
    out += '"';
}

std::string quoted(std::string_view text)
{
    std::string out;
    append_literal(out, text, "");
    return out;
}

// The result is a view of the same memory, so `bytes` must outlive it.
std::string_view as_text(std::span<uint8_t const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

}

std::string web_table_source(EmbeddedTableData const& table, std::string_view function_name)
{
    std::string out;
    out += "// Made by embed_web_files from the built web client.\n";
    out += "#include \"desktop/context/embedded_file_table.h\"\n\n";
    out += "namespace drive {\n\nnamespace {\n\n";

    for (size_t i = 0; i < table.entries.size(); ++i) {
        // The literal adds a closing zero to the array, so even a file with no bytes gives a valid
        // array of one.
        out += "constexpr unsigned char file_" + std::to_string(i) + "[] =\n";
        append_literal(out, as_text(table.entries[i].stored), "    ");
        out += ";\n\n";
    }
    // C++ has no arrays of length zero, so an empty list gets no array here and `data` below names
    // none.
    if (!table.entries.empty()) {
        out += "constexpr EmbeddedEntry entries[] = {\n";
        // The order must stay as it is: an entry's position is its slot, which the displacements
        // lead to.
        for (size_t i = 0; i < table.entries.size(); ++i) {
            // The size is written out because the array is one byte longer than the stored file.
            out += "    { " + quoted(table.entries[i].path) + ", { file_" + std::to_string(i) + ", "
                + std::to_string(table.entries[i].stored.size()) + " } },\n";
        }
        out += "};\n\n";
    }
    if (!table.global_script_hashes.empty()) {
        out += "constexpr std::string_view global_script_hashes[] = {\n";
        for (auto hash : table.global_script_hashes)
            out += "    " + quoted(hash) + ",\n";
        out += "};\n\n";
    }
    // Each page needs at least one hash for its array to be valid; build_web_table lists no page
    // without one.
    for (size_t page = 0; page < table.page_script_hashes.size(); ++page) {
        out += "constexpr std::string_view page_" + std::to_string(page) + "_hashes[] = {\n";
        for (auto hash : table.page_script_hashes[page].hashes)
            out += "    " + quoted(hash) + ",\n";
        out += "};\n\n";
    }
    if (!table.page_script_hashes.empty()) {
        out += "constexpr PageScriptHashes pages[] = {\n";
        for (size_t page = 0; page < table.page_script_hashes.size(); ++page)
            out += "    { " + quoted(table.page_script_hashes[page].page) + ", page_" + std::to_string(page) + "_hashes },\n";
        out += "};\n\n";
    }
    if (!table.displacements.empty()) {
        out += "constexpr uint32_t displacements[] = {";
        for (size_t i = 0; i < table.displacements.size(); ++i) {
            out += i % 16 == 0 ? "\n    " : " ";
            out += std::to_string(table.displacements[i]) + ",";
        }
        out += "\n};\n\n";
    }
    auto span_of = [](bool present, std::string_view name) {
        return present ? std::string(name) : std::string("{}");
    };
    // The values have no names in the generated text, so their order must match the members of
    // EmbeddedTableData.
    out += "constexpr EmbeddedTableData data {\n";
    out += "    " + span_of(!table.entries.empty(), "entries") + ",\n";
    out += "    " + span_of(!table.global_script_hashes.empty(), "global_script_hashes") + ",\n";
    out += "    " + span_of(!table.page_script_hashes.empty(), "pages") + ",\n";
    out += "    " + span_of(!table.displacements.empty(), "displacements") + ",\n";
    // The suffix makes the salt an unsigned 64-bit literal, since it may be too large for a signed
    // type.
    out += "    " + std::to_string(table.salt) + "ull,\n";
    out += "};\n\n}\n\n";
    out += "EmbeddedFileTable const& " + std::string(function_name) + "()\n{\n";
    out += "    static constexpr EmbeddedFileTable table(data);\n";
    out += "    return table;\n}\n\n}\n";
    return out;
}

}
