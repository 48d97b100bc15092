#include "desktop/platform/cloudfiles/fuse_cloud_files.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "desktop/platform/cloudfiles/placeholder_state.h"
#include "tests/support/child_process.h"
#include "tests/support/cloud_files_test_provider.h"
#include "tests/support/test_watchdog.h"

// These tests mount real FUSE file systems (root and /dev/fuse, as on this machine and in CI).
// Every mount is made inside the test's temporary folder and is gone when the test ends.
namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_child;
using test::TestProvider;

[[maybe_unused]] auto* const watchdog = ::testing::AddGlobalTestEnvironment(new test::TestWatchdog(std::chrono::seconds(90)));

std::string pattern(size_t size, char seed = 'a')
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 26);
    return bytes;
}

std::string read_file(fs::path const& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Whether anything is mounted at or below `folder`.
bool mounted_below(fs::path const& folder)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        if (line.find(" " + folder.string()) != std::string::npos)
            return true;
    }
    return false;
}

class FuseCloudFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "these tests need /dev/fuse";
        m_base = fs::temp_directory_path() / ("fuse-cloud-files-" + std::to_string(::getpid()) + "-"
                     + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_base);
        fs::create_directories(m_base);
        m_data = m_base / "data";
        m_folder = m_base / "Drive";
        m_platform = make_platform();
        ASSERT_TRUE(m_platform->available());
        ASSERT_TRUE(m_platform->register_sync_root(m_folder, { "Tarvik Drive", "0.1.0", "root1" }));
        connect();
    }

    void TearDown() override
    {
        disconnect();
        m_provider.reset();
        m_platform.reset();
        EXPECT_FALSE(mounted_below(m_base)) << "a mount was left behind";
        fs::remove_all(m_base);
    }

    std::unique_ptr<FuseCloudFiles> make_platform()
    {
        FuseCloudFiles::Options options;
        options.data_folder = m_data;
        options.timeouts = { 5s, 5s };
        return std::make_unique<FuseCloudFiles>(options);
    }

    void connect()
    {
        m_provider = std::make_unique<TestProvider>(*m_platform);
        auto key = m_platform->connect_sync_root(m_folder, m_provider->callbacks(), "root1");
        ASSERT_TRUE(key) << key.error().message();
        m_key = *key;
    }

    void disconnect()
    {
        if (m_key) {
            EXPECT_TRUE(m_platform->disconnect_sync_root(m_key));
            m_key = 0;
        }
        if (m_provider)
            m_provider->join();
    }

    void add(fs::path const& parent, std::string const& name, std::string const& bytes, std::string const& identity,
        bool served = true)
    {
        CfPlaceholderCreateInfo info;
        info.name = name;
        info.metadata = { 1'600'000'000'000, false, static_cast<int64_t>(bytes.size()) };
        info.identity = identity;
        info.mark_in_sync = true;
        auto created = m_platform->create_placeholders(parent, std::span(&info, 1));
        ASSERT_TRUE(created) << created.error().message();
        if (served)
            m_provider->set_content(identity, bytes);
    }

    void add_folder(fs::path const& parent, std::string const& name, std::string const& identity)
    {
        CfPlaceholderCreateInfo info;
        info.name = name;
        info.metadata = { 1'600'000'000'000, true, 0 };
        info.identity = identity;
        info.mark_in_sync = true;
        ASSERT_TRUE(m_platform->create_placeholders(parent, std::span(&info, 1)));
    }

    CfAttributes attributes(fs::path const& path)
    {
        auto result = m_platform->attributes(path);
        EXPECT_TRUE(result) << path;
        return result.value_or(CfAttributes {});
    }

    fs::path backing(std::string const& relative) { return m_platform->backing_folder("root1") / relative; }

    fs::path m_base;
    fs::path m_data;
    fs::path m_folder;
    std::unique_ptr<FuseCloudFiles> m_platform;
    std::unique_ptr<TestProvider> m_provider;
    CfConnectionKey m_key = 0;
};

TEST_F(FuseCloudFilesTest, FilesAreListedAtTheirSizesAndCatGetsTheContent)
{
    std::string content = pattern(2'621'440);
    add(m_folder, "big.bin", content, "big:1");
    add_folder(m_folder, "Folder", "folder:");
    add(m_folder / "Folder", "inner.txt", "inner", "inner:1");

    auto listing = run_child({ "ls", "-l", "--time-style=+%s", m_folder.string() });
    ASSERT_EQ(listing.exit_code, 0);
    EXPECT_NE(listing.output.find("2621440 1600000000 big.bin"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("Folder"), std::string::npos);
    auto stat_output = run_child({ "stat", "-c", "%s %b", (m_folder / "big.bin").string() });
    EXPECT_EQ(stat_output.output, "2621440 0\n") << "shown without content on disk";

    auto cat = run_child({ "cat", (m_folder / "big.bin").string() });
    ASSERT_EQ(cat.exit_code, 0);
    EXPECT_TRUE(cat.output == content) << "cat got " << cat.output.size() << " bytes";
    auto fetches = m_provider->fetches();
    ASSERT_EQ(fetches.size(), 1u) << "one fetch for all of the reader's requests";
    EXPECT_EQ(fetches[0].info.process_id, static_cast<uint32_t>(cat.pid));
    EXPECT_EQ(fetches[0].info.path, m_folder / "big.bin");
    EXPECT_EQ(fetches[0].info.identity, "big:1");

    auto nested = run_child({ "cat", (m_folder / "Folder" / "inner.txt").string() });
    EXPECT_EQ(nested.output, "inner");
    ASSERT_TRUE(m_provider->wait_for([](TestProvider& p) { return p.finished_locked() == 2; }));
    auto after = run_child({ "stat", "-c", "%b", (m_folder / "big.bin").string() });
    EXPECT_NE(after.output, "0\n") << "content on disk after the read";
}

}
}
