/*
 * Answers from two queries whether a drive folder was recorded, and which, and whether anything
 * but the root is synced.
 */
#include "core/store/drive_folder_record.h"

#include "core/store/row_codec.h"
#include "core/store/store.h"

namespace drive {

Result<DriveFolderRecord> Store::drive_folder()
{
    DriveFolderRecord record;
    {
        auto* statement = TRY(m_database.cached("SELECT device, inode FROM drive_folder WHERE singleton = 1"));
        rows::ResetGuard guard(statement);
        // No row is not an error: identity then stays empty.
        if (TRY(statement->step()))
            record.identity = FolderIdentity { TRY(statement->column_int64(0)), TRY(statement->column_int64(1)) };
    }
    auto* statement = TRY(m_database.cached("SELECT EXISTS (SELECT 1 FROM synced_nodes WHERE id <> ?1)"));
    rows::ResetGuard guard(statement);
    TRY(rows::bind_uuid(*statement, 1, m_identity.namespace_id));
    // EXISTS yields one row even when synced_nodes is empty, so column 0 can be read without
    // checking for a row.
    TRY(statement->step());
    record.has_synced_items = TRY(statement->column_int64(0)) != 0;
    return record;
}

}
