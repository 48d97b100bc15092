#pragma once

#include "core/store/snapshot.h"

namespace drive {

// The scanner reads and writes the state store's local index rows as they are: what the disk
// held at a path when it was last looked at, and which node it is. Keyed by path in byte order,
// so a folder's entry comes before everything inside it that shares its prefix.
using ScanIndexEntry = LocalIndexEntry;
using ScanIndex = LocalIndex;

}
