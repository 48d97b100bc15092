#pragma once

#include <string>
#include <string_view>

#include "desktop/context/embedded_file_table.h"

namespace drive {

// The C++ source that defines `drive::<function_name>()`, returning a constant EmbeddedFileTable
// with the entries, hashes and perfect hash of `table` (a table built by build_web_table).
// Deterministic: the same table gives the same text, so an unchanged web client recompiles from
// the compiler cache.
std::string web_table_source(EmbeddedTableData const& table, std::string_view function_name);

}
