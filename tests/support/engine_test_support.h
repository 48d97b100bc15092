/*
 * Builds queued ops with predictable ids, writes them to a store and turns store changes back into
 * short words a test can compare. entry() gives op number n the id 1000 + n, and journal() gets n
 * back from that id through number(). seed() commits entries on top of the store's current
 * snapshot, and stored_ops() reloads the queue from the store.
 */
#pragma once
// Shared by the engine's tests (included by *_test.cpp only).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.h"
#include "tests/support/store_test_support.h"

namespace drive::testing {

class EngineFixture : public StoreFixture {
protected:
    static PendingOp entry(int n, Op op, OpState state = OpState::Pending, int64_t at = 100)
    {
        PendingOp entry;
        entry.id = id(1000 + n);
        entry.op = std::move(op);
        entry.state = state;
        entry.next_attempt_at = at;
        entry.created_at = at;
        // Only an in-flight entry gets a claim time, equal to its creation time.
        if (state == OpState::InFlight)
            entry.claimed_at = at;
        return entry;
    }

    static Op upload(int n, int64_t version = 1)
    {
        return ops::Upload { node(n, root(), "file" + std::to_string(n), NodeKind::File, version), std::nullopt };
    }

    static Op move_local(int n, std::string name) { return ops::MoveLocal { id(n), root(), std::move(name) }; }

    // Seeds the store's queue with `entries` through one commit.
    void seed(Store& store, std::vector<PendingOp> const& entries)
    {
        auto scope = scope_from_snapshot(store.load(false).value());
        for (auto const& entry : entries)
            scope_put_op(scope, entry);
        auto [changes, generation] = scope_into_changes(std::move(scope));
        // A failed commit ends only this function; the calling test runs on unless it checks for
        // the failure.
        ASSERT_TRUE(store.apply(StoreCommit { std::move(changes), generation }).has_value());
    }

    std::vector<PendingOp> stored_ops(Store& store) { return store.load(false).value().pending_ops; }

    // The journal in words: "put <n> <state> [replan]" or "delete <n>", n the op's number.
    static std::vector<std::string> journal(std::vector<StoreChange> const& changes)
    {
        std::vector<std::string> words;
        for (auto const& change : changes) {
            if (auto const* put = std::get_if<changes::PutPendingOp>(&change)) {
                std::string text = "put " + number(put->op->id) + " " + std::string(op_state_text(put->op->state));
                if (put->op->needs_replan)
                    text += " replan";
                words.push_back(text);
            } else if (auto const* removed = std::get_if<changes::DeletePendingOp>(&change)) {
                words.push_back("delete " + number(removed->id));
            } else {
                // Other changes show as their position in the variant, so reordering its
                // alternatives changes this text.
                words.push_back("change " + std::to_string(change.index()));
            }
        }
        return words;
    }

    // Seeded ops are named by number; a fresh id is "new".
    static std::string number(Uuid const& value)
    {
        // Covers n from 0 to 99: entry(7) has id(1007) and reads "7", but entry(100) would read
        // "new".
        for (int n = 1000; n < 1100; ++n) {
            if (id(n) == value)
                return std::to_string(n - 1000);
        }
        return "new";
    }
};

}
