#include "core/stream/name_key.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace drive {

std::string name_key(std::string_view name)
{
    bool ascii = true;
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        // Most names are ASCII, where the full mapping is the plain one.
        std::string key(name);
        for (auto& c : key) {
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
        return key;
    }
    std::string key;
    key.reserve(name.size());
    icu::StringByteSink<std::string> sink(&key);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(name.data(), int32_t(name.size())), sink, nullptr, status);
    if (U_FAILURE(status))
        return std::string(name); // only on allocation failure; the name then stands for itself
    return key;
}

}
