#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/util/content_hash.h"
#include "core/util/task_team.h"

namespace drive {

// BLAKE3 of long content with the work of each update spread over a TaskTeam: the digest is
// the one Blake3Hasher gives for the same bytes, however they are split into updates. An update
// returns once its bytes are hashed, so they need only stay in place during the call. Updates
// of less than `wide_update_bytes` run on the caller's thread alone.
//
// Not thread-safe; the team must outlive the hasher and take no other step while it updates.
class WideBlake3Hasher {
public:
    static constexpr size_t wide_update_bytes = 64 * 1024;

    explicit WideBlake3Hasher(TaskTeam& team);
    ~WideBlake3Hasher();
    WideBlake3Hasher(WideBlake3Hasher const&) = delete;
    WideBlake3Hasher& operator=(WideBlake3Hasher const&) = delete;

    void update(std::span<uint8_t const> bytes);
    void update(std::string_view bytes);
    ContentHash finish() const;

private:
    struct State;
    TaskTeam& m_team;
    std::unique_ptr<State> m_state;
};

}
