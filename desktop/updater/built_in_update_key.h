#pragma once

#include <string_view>

namespace drive {

// The update public key this program was built with (the build setting DRIVE_UPDATE_PUBKEY):
// the base64 text of a minisign public key file, or empty when the build has none, in which
// case the program never checks for updates.
std::string_view built_in_update_key();

}
