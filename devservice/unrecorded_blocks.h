#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/uuid.h"

namespace drive::dev {

// Blocks whose bytes are stored but whose row in the database (the drive holds this block, of
// this size) is not written yet. A block upload only adds here, so it costs no transaction and
// never waits for the service's lock; the rows go into the database with the next commit of a
// revision, in its transaction, so no revision is ever recorded without the rows of its blocks.
// Readers of the rows look here as well. A kill of the service forgets what was not written:
// the drive then simply lacks those blocks, and a client asks for them again, as it does after
// a restart (its upload session is gone too). Thread-safe.
class UnrecordedBlocks {
public:
    struct Row {
        Uuid ns;
        std::string hash; // hex, as the database keeps it
        int64_t size = 0;
    };

    void add(Uuid const& ns, std::string hash, int64_t size);
    std::optional<int64_t> size_of(Uuid const& ns, std::string_view hash);
    // Every row not written yet; forget() them once the transaction that wrote them committed.
    std::vector<Row> rows();
    void forget(std::vector<Row> const& written);
    size_t count();

private:
    static std::string key(Uuid const& ns, std::string_view hash);

    std::mutex m_lock;
    std::unordered_map<std::string, Row> m_rows; // guarded by m_lock: by namespace and hash
};

}
