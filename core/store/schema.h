#pragma once

#include <cstdint>

#include "core/util/result.h"
#include "core/util/sqlite.h"

namespace drive {

// The state database's schema version, kept in SQLite's user version.
inline constexpr int64_t store_schema_version = 8;

// Brings the database up to `target` (the current version unless a test asks for an older
// form) one numbered step at a time. Each step is its own IMMEDIATE transaction that re-reads
// the version first, so two connections migrating one file at once both succeed: the later one
// finds the step done and skips it. A failed step is rolled back and leaves the file at the
// previous version. A version at or above `target` (or negative) is left alone. Fails with
// Database.
Result<void> migrate_store_schema(sql::Database& database, int64_t target = store_schema_version);

}
