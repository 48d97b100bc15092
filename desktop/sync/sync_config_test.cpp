/*
 * Pins the contract of the sync settings: which text load_sync_config accepts, what it fills in or
 * migrates, and the exact bytes save_sync_config writes. The file-based tests put text into a
 * sync.json of their own temporary folder, load it, and often save the result again to compare it
 * with a golden file or search it for keys. A load gives back a config together with an optional
 * problem, so the tests look at both halves. The last suites touch no file and call the edits and
 * the JSON conversions directly.
 */
#include "desktop/sync/sync_config.h"

#include <gtest/gtest.h>
#include <string>

#include "tests/support/file_bytes.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

using testing::read_bytes;
using testing::write_bytes;

// The expected bytes come from the source tree through DRIVE_SOURCE_DIR, so a change to the
// written form needs the file in testdata changed with it.
std::string golden(std::string const& name)
{
    return read_bytes(std::filesystem::path(DRIVE_SOURCE_DIR) / "desktop/sync/testdata" / name);
}

// A binding with every required key and nothing else, spliced into a file's text.
std::string binding_text(std::string const& account, std::string const& ns, std::string const& extra = "")
{
    // `extra` goes in raw just before the closing brace, so it has to begin with a comma: with n1
    // and `,"kind":""` the text ends in `"folder":"/f/n1","kind":""}`. The folder follows from
    // `ns`, so bindings with different namespaces get different folders.
    return R"({"server":"https://s","account":")" + account + R"(","namespace":")" + ns
        + R"(","organizationId":"o","folder":"/f/)" + ns + "\"" + extra + "}";
}

// GoogleTest builds a new fixture object for each test, so no sync.json exists until the test
// itself writes or saves one.
class SyncConfigFile : public ::testing::Test {
protected:
    LoadedSyncConfig load_text(std::string const& text)
    {
        write_bytes(path(), text);
        return load_sync_config(path());
    }
    std::filesystem::path path() const { return m_folder.path() / "sync.json"; }

    test::TemporaryFolder m_folder;
};

TEST_F(SyncConfigFile, MissingFileAndEmptyObjectGiveDefaultsOfTheCurrentVersion)
{
    // Nothing has been written yet. A missing file counts as a first start, not as a fault, so no
    // problem is reported.
    auto missing = load_sync_config(path());
    EXPECT_EQ(missing.config, SyncConfig {});
    EXPECT_FALSE(missing.problem.has_value());

    // An object without a version key ends up at version 3 and compares equal to a default-built
    // config.
    auto empty = load_text("{}");
    EXPECT_FALSE(empty.problem.has_value());
    EXPECT_EQ(empty.config, SyncConfig {});
    EXPECT_EQ(empty.config.version, 3u);
    ASSERT_TRUE(save_sync_config(empty.config, path()).has_value());
    EXPECT_EQ(read_bytes(path()), golden("sync_default.json"));
}

TEST_F(SyncConfigFile, VersionTwoGetsPersonalKindsAndEachAccountOnceInSetUp)
{
    auto loaded = load_text(R"({"version":2,"setUp":[{"server":"https://t","account":"z"}],"bindings":[)"
        + binding_text("a", "n1", R"(,"kind":"")") + "," + binding_text("a", "n2", R"(,"kind":"")") + ","
        + binding_text("b", "n3", R"(,"kind":"team")") + "]}");
    ASSERT_FALSE(loaded.problem.has_value()) << loaded.problem->to_string();
    auto const& config = loaded.config;
    EXPECT_EQ(config.version, 3u);
    ASSERT_EQ(config.bindings.size(), 3u);
    // Only the empty kind is filled in by the migration; a kind that has a value, such as "team",
    // is kept.
    EXPECT_EQ(config.bindings[0].kind, "personal");
    EXPECT_EQ(config.bindings[1].kind, "personal");
    EXPECT_EQ(config.bindings[2].kind, "team");
    // The order counts: the entry from the file stays first, then each binding adds its server and
    // account in turn. n1 adds a, n2 adds nothing because a is there by then, and n3 adds b.
    std::vector<Account> expected { { "https://t", "z" }, { "https://s", "a" }, { "https://s", "b" } };
    EXPECT_EQ(config.set_up, expected);
}

TEST_F(SyncConfigFile, CurrentAndNewerVersionsAreNotMigrated)
{
    // 3 is the current version, 7 plays a file written by a newer program. Both must keep the
    // empty kind and an empty set_up, the two things the migration from version 2 would have
    // changed.
    for (uint32_t version : { 3u, 7u }) {
        auto loaded = load_text(R"({"version":)" + std::to_string(version) + R"(,"bindings":[)"
            + binding_text("a", "n1", R"(,"kind":"")") + "]}");
        ASSERT_FALSE(loaded.problem.has_value());
        EXPECT_EQ(loaded.config.version, version);
        EXPECT_EQ(loaded.config.bindings.at(0).kind, "");
        EXPECT_TRUE(loaded.config.set_up.empty());
        ASSERT_TRUE(save_sync_config(loaded.config, path()).has_value());
        // The number read is the number written, so a version 7 file is not relabelled as 3. The
        // prefix also fixes version as the first key and the indentation as two spaces.
        EXPECT_TRUE(read_bytes(path()).starts_with("{\n  \"version\": " + std::to_string(version) + ",\n"));
    }
}

TEST_F(SyncConfigFile, MissingOptionalKeysTakeTheirDefaultsAndUnknownKeysAreSkippedAtEveryLevel)
{
    // One unknown key is planted in each object: the root, bandwidth, notifications, migration,
    // the setUp entry and the binding.
    auto loaded = load_text(R"({"version":3,"future":{"x":[1,2]},"bandwidth":{"upload":5,"later":null},)"
        R"("notifications":{"quota":false,"sound":true},"migration":{"streaming":true,"keepCopy":false,"why":"x"},)"
        R"("setUp":[{"server":"s","account":"a","when":1}],"bindings":[)"
        + binding_text("a", "n1", R"(,"colour":"red")") + "]}");
    ASSERT_FALSE(loaded.problem.has_value()) << loaded.problem->to_string();
    auto const& binding = loaded.config.bindings.at(0);
    // An absent kind becomes "personal" even at version 3, whereas an empty string in the file
    // stays empty at that version.
    EXPECT_EQ(binding.kind, "personal");
    EXPECT_TRUE(binding.enabled);
    EXPECT_FALSE(binding.kept || binding.removing || binding.notice || binding.copy);
    EXPECT_FALSE(binding.drive_name || binding.copy_folder);
    // Absent members default one by one: upload is given as 5, download is not and stays 0. In the
    // switches only quota, the third, is given as false.
    EXPECT_EQ(loaded.config.bandwidth, (Limits { 5, 0 }));
    EXPECT_EQ(loaded.config.notifications, (Switches { true, true, false, true, true }));
    EXPECT_EQ(loaded.config.migration, (Migration { true, false }));
    ASSERT_TRUE(save_sync_config(loaded.config, path()).has_value());
    auto written = read_bytes(path());
    // Unknown keys are dropped by a load and save, not carried along. The search covers the whole
    // written text, so these words must not occur inside a known key or value.
    for (auto const* gone : { "future", "later", "sound", "why", "when", "colour" })
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
}

TEST_F(SyncConfigFile, NullMeansAbsentForTheFourOptionalValuesOnly)
{
    // Absence may be spelt as null for streamCacheBytes, migration, driveName and copyFolder. For
    // other keys, such as kind or paused, the fault test below expects null to be refused.
    auto loaded = load_text(R"({"streamCacheBytes":null,"migration":null,"bindings":[)"
        + binding_text("a", "n1", R"(,"driveName":null,"copyFolder":null)") + "]}");
    ASSERT_FALSE(loaded.problem.has_value()) << loaded.problem->to_string();
    EXPECT_FALSE(loaded.config.stream_cache_bytes || loaded.config.migration);
    EXPECT_FALSE(loaded.config.bindings.at(0).drive_name || loaded.config.bindings.at(0).copy_folder);
    ASSERT_TRUE(save_sync_config(loaded.config, path()).has_value());
    // An absent optional is not written back as null, so the null spelling disappears with the
    // first save.
    EXPECT_EQ(read_bytes(path()).find("null"), std::string::npos);
}

// Every one of these makes the whole file unusable: defaults, bindings included, and a reason.
TEST_F(SyncConfigFile, AnyFaultAnywhereGivesDefaultsWithAReason)
{
    std::string const good = binding_text("a", "n1");
    // The less obvious cases: a byte order mark; "folder" given twice, since binding_text already
    // wrote one; "bindings" given twice; 1.0 and 1e3, whole in value but not written as integers;
    // 9223372036854775808, which is 2^63 and one past the signed 64-bit range; 4294967296, which
    // is 2^32 and one past uint32_t; a migration without keepCopy; text after the closing brace;
    // and an empty file, which is a fault although a missing one is not.
    std::string const cases[] = {
        "\xEF\xBB\xBF{}",
        R"({"bindings":[{"server":"s","account":"a","namespace":"n","organizationId":"o"}]})",
        R"({"bindings":[{"account":"a","namespace":"n","organizationId":"o","folder":"f"}]})",
        R"({"bindings":[{"server":"s","namespace":"n","organizationId":"o","folder":"f"}]})",
        R"({"bindings":[{"server":"s","account":"a","organizationId":"o","folder":"f"}]})",
        R"({"bindings":[{"server":"s","account":"a","namespace":"n","folder":"f"}]})",
        R"({"bindings":[)" + good + "," + binding_text("a", "n2", R"(,"enabled":"true")") + "]}",
        R"({"bindings":[)" + binding_text("a", "n2", R"(,"kind":null)") + "]}",
        R"({"bindings":[)" + binding_text("a", "n2", R"(,"folder":"x")") + "]}",
        R"({"bindings":[)" + good + R"(],"bindings":[]})",
        R"({"bindings":null})",
        R"({"bindings":{}})",
        R"({"paused":null})",
        R"({"notifications":null})",
        R"({"notifications":{"errors":1}})",
        R"({"bandwidth":{"upload":1.0}})",
        R"({"bandwidth":{"upload":1e3}})",
        R"({"bandwidth":{"upload":"5"}})",
        R"({"bandwidth":{"upload":9223372036854775808}})",
        R"({"version":-1})",
        R"({"version":4294967296})",
        R"({"streamCacheBytes":true})",
        R"({"migration":{"streaming":true}})",
        R"({"setUp":[{"server":"s"}]})",
        R"({} x)",
        R"({"paused":true)",
        R"([])",
        "",
    };
    for (auto const& text : cases) {
        // A sound file with the same binding is loaded first. It shows that the good binding
        // parses, so a failure below comes from the fault in the case and not from the helper's
        // text.
        auto loaded = load_text(R"({"paused":true,"bindings":[)" + good + "]}");
        ASSERT_TRUE(loaded.config.paused);
        loaded = load_text(text);
        EXPECT_EQ(loaded.config, SyncConfig {}) << text;
        EXPECT_TRUE(loaded.problem.has_value()) << text;
        // The EXPECT above does not stop the loop, so this guard keeps an empty optional from
        // being dereferenced while the remaining cases still run.
        if (loaded.problem) {
            EXPECT_TRUE(loaded.problem->is(CoreError::Kind::Serialization)) << text;
        }
    }
    // White space after the object, line ends included, is accepted; the `{} x` case above shows
    // that other text is not.
    EXPECT_FALSE(load_text("{}\r\n\t ").problem.has_value());
}

TEST_F(SyncConfigFile, UnreadableFileGivesDefaultsWithAReason)
{
    // A directory in the file's place exists but cannot be read as a file, which gives a read
    // error without relying on permissions.
    std::filesystem::create_directories(path());
    auto loaded = load_sync_config(path());
    EXPECT_EQ(loaded.config, SyncConfig {});
    ASSERT_TRUE(loaded.problem.has_value());
    EXPECT_TRUE(loaded.problem->is(CoreError::Kind::Io));
}

// Most values differ from their defaults, so a field forgotten by the writer or the reader shows
// up as a difference. The drive name holds quotes and the folders a non-ASCII dash, which puts
// escaping and UTF-8 to the test.
SyncConfig full_config()
{
    SyncConfig config;
    config.paused = true;
    config.bandwidth = { 1'000'000'000, 250'000 };
    Binding design;
    design.server = "https://api.example.test";
    design.account = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    design.namespace_id = "0190a1b2-c3d4-7e5f-8a9b-111111111111";
    design.organization_id = "0190a1b2-c3d4-7e5f-8a9b-222222222222";
    design.kind = "team";
    design.drive_name = "Design \"Q3\"";
    design.folder = "/home/ana/Tarvik Drive/Acme \u2013 Design";
    design.notice = true;
    design.copy = true;
    design.copy_folder = "/home/ana/Tarvik Drive/Acme \u2013 Design (copy)";
    // Copied from the first binding, so server, account and organization are shared; the optionals
    // and flags that must differ have to be reset one by one below.
    Binding personal = design;
    personal.namespace_id = "0190a1b2-c3d4-7e5f-8a9b-333333333333";
    personal.kind = "personal";
    personal.drive_name.reset();
    personal.folder = "/home/ana/Tarvik Drive/Acme";
    personal.enabled = false;
    personal.kept = true;
    personal.notice = false;
    personal.copy = false;
    personal.copy_folder.reset();
    config.bindings = { design, personal };
    config.sync_new_team_drives = false;
    config.set_up = { { design.server, design.account } };
    config.overlays = false;
    config.notifications = { false, true, false, true, false };
    config.streaming = true;
    // A zero that is present, which must survive the round trip as something other than an absent
    // value.
    config.stream_cache_bytes = 0;
    config.migration = Migration { false, true };
    return config;
}

TEST_F(SyncConfigFile, WrittenFormMatchesTheGoldenFileAndReadsBack)
{
    auto config = full_config();
    ASSERT_TRUE(save_sync_config(config, path()).has_value());
    auto written = read_bytes(path());
    EXPECT_EQ(written, golden("sync_full.json"));
    // Holds the order of these two keys and their six-space indentation even if the golden file is
    // regenerated.
    EXPECT_NE(written.find("\"notice\": true,\n      \"copy\": true,"), std::string::npos);
    auto loaded = load_sync_config(path());
    ASSERT_FALSE(loaded.problem.has_value());
    EXPECT_EQ(loaded.config, config);
    EXPECT_FALSE(std::filesystem::exists(sync_config_temporary_path(path())));
}

TEST_F(SyncConfigFile, SaveCreatesTheFolderAndOverwritesAStaleTemporaryFile)
{
    auto nested = m_folder.path() / "a" / "b" / "sync.json";
    // The extension is replaced, not appended, and the temporary file lies in the same folder as
    // its target.
    EXPECT_EQ(sync_config_temporary_path(nested), m_folder.path() / "a" / "b" / "sync.tmp");
    // The old content must be replaced completely: a tail of x behind the new text would break the
    // byte comparison below.
    write_bytes(sync_config_temporary_path(nested), std::string(10000, 'x'));
    ASSERT_TRUE(save_sync_config(SyncConfig {}, nested).has_value());
    EXPECT_EQ(read_bytes(nested), golden("sync_default.json"));
    EXPECT_FALSE(std::filesystem::exists(sync_config_temporary_path(nested)));
}

TEST_F(SyncConfigFile, FailedSavesLeaveThePreviousFile)
{
    ASSERT_TRUE(save_sync_config(SyncConfig {}, path()).has_value());
    auto bad_folder = full_config();
    // The byte 0xff occurs nowhere in valid UTF-8, so this path has no JSON form. One bad binding
    // refuses the whole save, and no temporary file remains.
    bad_folder.bindings[1].folder = std::string("/home/\xff");
    auto refused = save_sync_config(bad_folder, path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Serialization));
    EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(std::filesystem::exists(sync_config_temporary_path(path())));

    // A directory where the temporary file belongs makes the write itself fail, hence Io instead
    // of Serialization.
    std::filesystem::create_directories(sync_config_temporary_path(path()));
    auto blocked = save_sync_config(full_config(), path());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().is(CoreError::Kind::Io));
    EXPECT_EQ(read_bytes(path()), golden("sync_default.json"));
}

TEST(SyncConfigEdits, MarkSetUpAddsEachPairOnce)
{
    SyncConfig config;
    config.mark_set_up("s", "a");
    config.mark_set_up("s", "a");
    // Pairs are compared exactly, so "A" is another account than "a".
    config.mark_set_up("s", "A");
    EXPECT_EQ(config.set_up, (std::vector<Account> { { "s", "a" }, { "s", "A" } }));
}

TEST(SyncConfigEdits, ClearNoticesOnlyTouchesTheAccountAndTheListedDrives)
{
    SyncConfig config;
    for (auto const& [account, ns] : { std::pair { "a", "n1" }, { "a", "n2" }, { "b", "n3" } }) {
        Binding binding;
        binding.server = "s";
        binding.account = account;
        binding.namespace_id = ns;
        binding.notice = true;
        config.bindings.push_back(binding);
    }
    // One digit per binding in list order: "101" means that only a's second drive has been
    // cleared.
    auto notices = [&] {
        std::string flags;
        for (auto const& binding : config.bindings)
            flags += binding.notice ? '1' : '0';
        return flags;
    };
    // An empty list names no drive, while nullopt stands for all drives of the account. The result
    // tells whether a notice was really cleared.
    EXPECT_FALSE(config.clear_notices("s", "a", std::vector<std::string> {}));
    EXPECT_EQ(notices(), "111");
    // n3 belongs to account b, and N2 differs from n2 in case, so neither matches.
    EXPECT_FALSE(config.clear_notices("s", "a", std::vector<std::string> { "n3", "N2" }));
    EXPECT_TRUE(config.clear_notices("s", "a", std::vector<std::string> { "n2" }));
    EXPECT_EQ(notices(), "101");
    EXPECT_FALSE(config.clear_notices("t", "a", std::nullopt));
    EXPECT_TRUE(config.clear_notices("s", "a", std::nullopt));
    EXPECT_EQ(notices(), "001");
    // Both notices of a are already off, so the same call now reports no change.
    EXPECT_FALSE(config.clear_notices("s", "a", std::nullopt));
}

TEST(SyncConfigArguments, LimitsAndSwitchesFollowTheFileRules)
{
    EXPECT_EQ(limits_from_json(Json::parse(R"({"download":7,"extra":"x"})")), (Limits { 0, 7 }));
    EXPECT_EQ(switches_from_json(Json::parse(R"({"errors":false})")), (Switches { true, false, true, true, true }));
    // A wrong type gives an empty result, not defaults; only an absent key takes its default.
    EXPECT_FALSE(limits_from_json(Json::parse(R"({"upload":null})")).has_value());
    EXPECT_FALSE(limits_from_json(Json::parse(R"([1,2])")).has_value());
    EXPECT_FALSE(switches_from_json(Json::parse(R"({"server":"yes"})")).has_value());
    // write_json gives compact text in a fixed key order, unlike the indented settings file.
    EXPECT_EQ(write_json(limits_json({ 1, 2 })), R"({"upload":1,"download":2})");
    EXPECT_EQ(write_json(switches_json({})), R"({"conflicts":true,"errors":true,"quota":true,"updates":true,"server":true})");
}

}
}
