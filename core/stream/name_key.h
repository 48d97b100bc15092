#pragma once

#include <string>
#include <string_view>

namespace drive {

// The form under which names are looked up in a folder of an on-demand drive: the full Unicode
// lower case of `name` in the root locale, with the Greek final-sigma rule ("ΟΔΟΣ" gives "οδος",
// "İ" gives "i̇"), as UTF-8. Bytes that are not well-formed UTF-8 pass through unchanged, so
// every name has a key and two names that differ only there keep different keys.
std::string name_key(std::string_view name);

}
