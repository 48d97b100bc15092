/*
 * Assembles the SQL text for the items schema from constants; running it is left to the caller.
 */
#include "core/stream/items_table.h"

namespace drive {

namespace {

// Starts at the parenthesis so a table name can precede it. column_list must keep these columns in
// this order.
constexpr char columns_sql[] = R"sql( (
    id TEXT PRIMARY KEY,
    parent_id TEXT,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    kind TEXT NOT NULL,
    size INTEGER,
    revision_id TEXT,
    content_hash TEXT,
    version INTEGER NOT NULL,
    modified_ms INTEGER,
    change INTEGER NOT NULL,
    removed INTEGER NOT NULL DEFAULT 0
);
)sql";

// IF NOT EXISTS checks only the name: changing the columns here leaves an existing index as it
// was.
constexpr char indexes_sql[] = R"sql(CREATE INDEX IF NOT EXISTS items_children ON items(parent_id, removed, name_key, id);
CREATE INDEX IF NOT EXISTS items_change ON items(change, id);
)sql";

constexpr char column_list[] = "id, parent_id, name, name_key, kind, size, revision_id, content_hash, version, modified_ms, change, removed";

}

std::string create_items_table_sql(std::string_view table)
{
    // `table` goes in unquoted, so it must be a plain identifier.
    std::string sql = "CREATE TABLE IF NOT EXISTS ";
    sql += table;
    sql += columns_sql;
    return sql;
}

std::string_view create_items_indexes_sql() { return indexes_sql; }

std::string_view items_column_list() { return column_list; }

}
