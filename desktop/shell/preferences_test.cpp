/*
 * Checks how settings survive loading, changing and saving, using real files in a temporary
 * folder. Tests put a text in place or leave the file missing, load it, and compare both the
 * values in memory and the exact bytes on disk, because a load may itself rewrite the file.
 * Failures are provoked by passing in a read error or by putting a directory where a file is
 * expected. The last test saves from several threads at once.
 */
#include "desktop/shell/preferences.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs/file_io.h"
#include "core/util/time.h"
#include "core/util/uuid.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

class PreferencesTest : public ::testing::Test {
protected:
    // The "data" folder does not exist until write() or a save creates it, so loading a missing
    // file also tests that the parent folder is made.
    std::filesystem::path file() const { return m_folder.path() / "data" / "preferences.json"; }
    void write(std::string const& text)
    {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A failed read gives "<missing>", which equals no expected text, so the comparison fails with
    // a readable message.
    std::string read() const { return read_whole_file(file()).value_or("<missing>"); }

    test::TemporaryFolder m_folder;
};

TEST_F(PreferencesTest, MissingFileGivesDefaultsAndATimeOrderedIdWrittenAtOnce)
{
    // The clock is read on both sides of the load so that the time inside the new id can be
    // bounded below.
    int64_t before = now_ms();
    auto preferences = load_preferences(file());
    int64_t after = now_ms();
    auto values = preferences->values();
    EXPECT_EQ(values.channel, Channel::Stable);
    EXPECT_FALSE(values.launch_at_login_defaulted);
    ASSERT_EQ(values.install_id.size(), 36u);
    EXPECT_EQ(values.install_id, parse_id(values.install_id)->to_string()); // hyphenated lower case
    // In the hyphenated form, character 14 is the version digit, just after the second hyphen.
    EXPECT_EQ(values.install_id[14], '7');
    // A version-7 id starts with 48 bits of Unix time in milliseconds, which is 12 hex digits
    // split 8 and 4 by the first hyphen. An id starting "0190a0b1-c2d3" gives the number
    // 0x0190a0b1c2d3.
    int64_t stamp = std::stoll(values.install_id.substr(0, 8) + values.install_id.substr(9, 4), nullptr, 16);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(read(), "{\n  \"channel\": \"stable\",\n  \"installId\": \"" + values.install_id + "\",\n  \"launchAtLoginDefaulted\": false\n}");
    EXPECT_FALSE(std::filesystem::exists(file().parent_path() / "preferences.tmp"));
}

TEST_F(PreferencesTest, FilesAsRead)
{
    std::string const valid = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";
    struct Case {
        std::string text;
        std::string channel;        // expected
        std::optional<std::string> id; // expected when kept
        bool flag;
        bool rewritten;
    };
    // A valid id in any of the accepted spellings leaves the file untouched, even with an unknown
    // key beside it. A missing or bad id costs only the id, while a wrong type, a wrong channel
    // name, a repeated key or trailing text costs all the values.
    std::vector<Case> cases = {
        { R"({"channel":"beta"})", "beta", std::nullopt, false, true },
        { R"({"installId":")" + valid + R"("})", "stable", valid, false, false },
        { R"({"installId":"0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B","channel":"beta","launchAtLoginDefaulted":true})", "beta", "0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B", true, false },
        { R"({"installId":"0190a0b1c2d37e4f8a9b0c1d2e3f4a5b"})", "stable", "0190a0b1c2d37e4f8a9b0c1d2e3f4a5b", false, false },
        { R"({"installId":"{0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b}"})", "stable", "{0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b}", false, false },
        { R"({"installId":"urn:uuid:0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b","other":[1]})", "stable", "urn:uuid:0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b", false, false },
        { R"({"installId":"not-a-uuid","channel":"beta","launchAtLoginDefaulted":true})", "beta", std::nullopt, true, true },
        { R"({"installId":"","channel":"beta"})", "beta", std::nullopt, false, true },
        // Invalid as a whole: every value takes its default.
        { R"({"installId":")" + valid + R"(","channel":"Beta","launchAtLoginDefaulted":true})", "stable", std::nullopt, false, true },
        { R"({"installId":")" + valid + R"(","channel":"beta"} {})", "stable", std::nullopt, false, true },
        { R"({"installId":")" + valid + R"(","channel":"beta","channel":"beta"})", "stable", std::nullopt, false, true },
        { R"({"installId":")" + valid + R"(","launchAtLoginDefaulted":"true"})", "stable", std::nullopt, false, true },
        { R"({"installId":null,"channel":"beta"})", "stable", std::nullopt, false, true },
        { R"([])", "stable", std::nullopt, false, true },
        { "", "stable", std::nullopt, false, true },
        { "\xff", "stable", std::nullopt, false, true },
    };
    for (auto const& c : cases) {
        write(c.text);
        auto values = load_preferences(file())->values();
        EXPECT_EQ(channel_name(values.channel), c.channel) << c.text;
        EXPECT_EQ(values.launch_at_login_defaulted, c.flag) << c.text;
        // A new id cannot be predicted, so it is enough that it differs from the one that several
        // rejected files contain.
        if (c.id)
            EXPECT_EQ(values.install_id, *c.id) << c.text;
        else
            EXPECT_NE(values.install_id, valid) << c.text;
        // A rewritten file must match the values in memory, which also proves that the new id
        // handed out is the one saved. Otherwise the bytes must be exactly those written above.
        EXPECT_EQ(read(), c.rewritten ? preferences_text(values) : c.text) << c.text;
    }
}

TEST_F(PreferencesTest, AFileWithoutTheFlagGainsItAtTheNextSave)
{
    std::string const text = R"({"channel":"beta","installId":"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b"})";
    write(text);
    auto preferences = load_preferences(file());
    // The id is valid, so loading alone does not add the missing flag.
    EXPECT_EQ(read(), text);
    ASSERT_TRUE(preferences->set_channel(Channel::Stable).has_value());
    EXPECT_EQ(read(), "{\n  \"channel\": \"stable\",\n  \"installId\": \"0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b\",\n  \"launchAtLoginDefaulted\": false\n}");
    EXPECT_TRUE(preferences_set_launch_defaulted(*preferences).launch_at_login_defaulted);
    EXPECT_EQ(preferences->snapshot().install_id, "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");
    EXPECT_TRUE(load_preferences(file())->values().launch_at_login_defaulted);
}

// A file that is there but cannot be read keeps what it holds: the defaults live in memory only.
TEST_F(PreferencesTest, AnUnreadableFileIsNeverOverwritten)
{
    // The id "x" is no UUID, so a normal load of this text would replace it and save. Here the
    // read error alone must prevent that.
    std::string const text = R"({"channel":"beta","installId":"x","launchAtLoginDefaulted":true})";
    write(text);
    // EIO is not a not-found error, so saving is switched off for this object.
    auto preferences = preferences_from_read(file(), fail(CoreError::from_errno(EIO)));
    EXPECT_EQ(preferences->values().channel, Channel::Stable);
    EXPECT_FALSE(preferences->values().launch_at_login_defaulted);
    EXPECT_FALSE(preferences->set_launch_defaulted().has_value());
    EXPECT_FALSE(preferences->set_channel(Channel::Beta).has_value());
    // The change is refused on disk but still made in memory.
    EXPECT_EQ(preferences->values().channel, Channel::Beta);
    EXPECT_EQ(read(), text);

    // The same through the file system: a folder where the file should be cannot be read.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    auto from_folder = load_preferences(file());
    EXPECT_EQ(from_folder->values().channel, Channel::Stable);
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    // No temporary file shows that the save was refused before it wrote anything, rather than
    // failing at the rename.
    EXPECT_FALSE(std::filesystem::exists(file().parent_path() / "preferences.tmp"));
}

TEST_F(PreferencesTest, SaveFailuresAreSilentAndValuesHoldInMemory)
{
    // This load already saves a file with the stable channel, which the last check finds again.
    auto preferences = load_preferences(file());
    std::filesystem::create_directory(file().parent_path() / "preferences.tmp"); // the temporary cannot be written
    EXPECT_FALSE(preferences->set_channel(Channel::Beta).has_value());
    EXPECT_EQ(preferences_set_channel(*preferences, Channel::Beta).channel, Channel::Beta);
    // The file's id is valid, so this second load only reads, and it finds the channel from before
    // the failed changes.
    EXPECT_EQ(load_preferences(file())->values().channel, Channel::Stable);
}

TEST_F(PreferencesTest, ConcurrentChangesEndInOneWholeFile)
{
    auto preferences = load_preferences(file());
    std::vector<std::thread> threads;
    // Eight threads make 20 changes each, 160 saves in all. Adding i and j makes neighbouring
    // threads alternate in opposite step, so "stable" and "beta" texts of different length compete
    // for the one temporary file.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 20; ++j)
                (void)preferences->set_channel((i + j) % 2 ? Channel::Beta : Channel::Stable);
        });
    for (auto& thread : threads)
        thread.join();
    // Which channel wins depends on scheduling, so only the id is compared. A mixed file would not
    // parse, and loading it would make a different id.
    auto reread = load_preferences(file())->values();
    EXPECT_EQ(reread.install_id, preferences->values().install_id);
}

}
}
