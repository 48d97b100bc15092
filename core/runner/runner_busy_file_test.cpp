// A file rewritten in place again and again while the drive syncs a larger tree, against the
// development service: whatever reaches the service is one whole version, never a mix of two.

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

#include "core/api/changes.h"
#include "tests/support/sync_harness.h"

namespace drive::testing {
namespace {

class RunnerBusyFile : public SyncHarness { };

TEST_F(RunnerBusyFile, AFileRewrittenDuringTheSyncReachesTheServiceOnlyWhole)
{
    auto& laptop = add_drive("alice", "Laptop");
    for (int index = 0; index < 200; ++index)
        laptop.write("bulk/file " + std::to_string(index) + ".bin", pattern_bytes(64 * 1024, 50 + index), false);
    constexpr size_t size = 2 * 1024 * 1024;
    auto version = [](int n) { return pattern_bytes(size, 7000 + n); };
    laptop.write("zz busy.bin", version(0), false);

    // Each version is written in place a quarter at a time, with pauses between the quarters,
    // and a new version starts every half second to a second.
    std::set<std::string> whole { blake3_of(version(0)).to_hex() };
    std::mutex lock;
    std::atomic<bool> done { false };
    laptop.start();
    std::thread writer([&] {
        std::mt19937 random(5);
        for (int n = 1; !done; ++n) {
            auto bytes = version(n);
            {
                std::lock_guard guard(lock);
                whole.insert(blake3_of(bytes).to_hex());
            }
            int fd = ::open(laptop.disk("zz busy.bin").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            for (size_t quarter = 0; quarter < 4; ++quarter) {
                ASSERT_EQ(::pwrite(fd, bytes.data() + quarter * size / 4, size / 4, off_t(quarter * size / 4)), ssize_t(size / 4));
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 100));
            }
            ::close(fd);
            laptop.local_change();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(6));
    done = true;
    writer.join();
    auto server = converge({ &laptop });
    EXPECT_EQ(server.size(), 202u);

    // Every revision the service ever stored of the busy file is one whole version.
    size_t revisions = 0;
    int64_t cursor = 0;
    for (;;) {
        auto page = must(laptop.api().list_changes(laptop.ns(), cursor, 500), "changes");
        for (auto const& change : page.changes) {
            if (change.node.node.name != "zz busy.bin" || !change.node.node.content_hash)
                continue;
            ++revisions;
            EXPECT_TRUE(whole.contains(change.node.node.content_hash->to_hex())) << "a torn revision reached the service";
        }
        cursor = page.cursor;
        if (!page.has_more)
            break;
    }
    EXPECT_GE(revisions, 1u);
    EXPECT_TRUE(whole.contains(server.at("zz busy.bin")));
}

}
}
