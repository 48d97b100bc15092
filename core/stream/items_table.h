#pragma once

// The on-demand mirror's `items` table: one row a node of the drive, removed rows kept. The store
// creates it; a bootstrap stages a fresh listing in a table of the same columns and renames that
// over `items`. Both take the definition from here, so the two tables cannot drift apart.

#include <string>
#include <string_view>

namespace drive {

// CREATE TABLE IF NOT EXISTS `table` with the columns of `items`, ending in ";\n".
std::string create_items_table_sql(std::string_view table);

// The indexes on `items` (by parent and name key, by change), each IF NOT EXISTS.
std::string_view create_items_indexes_sql();

// Every column of `items` in order, comma separated: a select list that fills a table made by
// create_items_table_sql.
std::string_view items_column_list();

}
