/*
 * Drives a real SecretStore with files in a temporary folder, a fake credential store whose
 * failures can be switched on, and a clock moved by hand. The fixture shares the fake and the
 * clock with the store, so a test can change either after building it. Tests set up the entry or
 * the file, call read, write or remove, then check the returned value, the mode and what is left
 * in both places. The last one covers only how a KeychainError is printed.
 */
#include "desktop/session/secret_store.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs/file_io.h"
#include "tests/support/fake_keychain.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

using namespace std::chrono_literals;
using test::FakeKeychain;

// The store treats this as plain text; the r1 inside is what a later test looks for in an error
// message.
constexpr std::string_view secret = R"({"server":"https://api","refreshToken":"r1","userId":"u1","deviceId":"d1"})";

class SecretStoreTest : public testing::Test {
protected:
    // The clock lambda captures the fixture and reads now at each call, so advancing now moves the
    // store's time as well.
    std::unique_ptr<SecretStore> make_store(KeychainResult<std::shared_ptr<KeychainBackend>> backend)
    {
        return std::make_unique<SecretStore>(fallback, std::move(backend), [this] { return now; });
    }
    std::unique_ptr<SecretStore> make_store() { return make_store(std::shared_ptr<KeychainBackend>(keychain)); }

    void write_fallback(std::string_view text)
    {
        std::filesystem::create_directories(fallback.parent_path());
        // Goes through x.tmp so that the store's own session.tmp is not touched by the setup.
        ASSERT_TRUE(write_file_replacing(fallback.parent_path() / "x.tmp", fallback, text).has_value());
    }

    test::TemporaryFolder temporary;
    // Built from temporary, so it has to be declared after it. The data folder is not created
    // here, which leaves that to write.
    std::filesystem::path fallback = temporary.path() / "data" / "session.json";
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::chrono::steady_clock::time_point now { 1000s };
};

struct MoveCase {
    char const* name;
    bool set_fails;
    bool get_fails;
    bool read_back_differs;
    bool read_back_missing;
    bool moved;
};

// Lets GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(MoveCase const& test, std::ostream* out) { *out << test.name; }

class SecretMove : public SecretStoreTest, public testing::WithParamInterface<MoveCase> { };

// Faults are set once the store exists, since its constructor makes no backend call. The secret
// must come back in every case; only the equal read-back may delete the file and switch the mode,
// because otherwise the file could be the last good copy.
TEST_P(SecretMove, FileSecretMovesOnlyAfterAnEqualReadBack)
{
    auto const& test = GetParam();
    write_fallback(secret);
    auto store = make_store();
    if (test.set_fails)
        keychain->set_error = KeychainError::refused("denied");
    if (test.get_fails)
        keychain->get_error = KeychainError::refused("denied");
    keychain->read_back_differs = test.read_back_differs;
    keychain->read_back_missing = test.read_back_missing;

    EXPECT_EQ(store->read(), std::string(secret));
    EXPECT_EQ(std::filesystem::exists(fallback), !test.moved);
    EXPECT_EQ(store->mode(), test.moved ? SessionStorage::Keychain : SessionStorage::File);
    if (test.moved) {
        EXPECT_EQ(keychain->value, std::string(secret));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretMove,
    testing::Values(MoveCase { "equal", false, false, false, false, true },
        MoveCase { "set_fails", true, false, false, false, false },
        MoveCase { "get_fails", false, true, false, false, false },
        MoveCase { "read_back_differs", false, false, true, false, false },
        MoveCase { "read_back_missing", false, false, false, true, false }),
    [](auto const& info) { return std::string(info.param.name); });

// A failed move is not final: the first read keeps the file, and the second, with the error
// cleared, repeats set and get and then drops it.
TEST_F(SecretStoreTest, AFileSecretKeptIsMovedAtALaterRead)
{
    write_fallback(secret);
    auto store = make_store();
    keychain->set_error = KeychainError::unavailable("not now");
    EXPECT_EQ(store->read(), std::string(secret));
    EXPECT_TRUE(std::filesystem::exists(fallback));

    keychain->set_error.reset();
    EXPECT_EQ(store->read(), std::string(secret));
    EXPECT_FALSE(std::filesystem::exists(fallback));
    EXPECT_EQ(store->mode(), SessionStorage::Keychain);
}

TEST_F(SecretStoreTest, RefusedMeansLockedAndPacesRetries)
{
    auto store = make_store();
    EXPECT_FALSE(store->should_retry()); // "keychain"
    keychain->get_error = KeychainError::refused("locked");
    EXPECT_EQ(store->read(), std::nullopt);
    EXPECT_EQ(store->mode(), SessionStorage::Locked);
    EXPECT_FALSE(store->should_retry());
    // The failed read was stamped at 1000 s. At 9.999 s after it the ten-second interval is still
    // running, and one more millisecond reaches it exactly, which counts as elapsed.
    now += 9999ms;
    EXPECT_FALSE(store->should_retry());
    now += 1ms;
    EXPECT_TRUE(store->should_retry());

    // Any other outcome leaves "locked" and with it the retries.
    keychain->get_error = KeychainError::unavailable("gone");
    EXPECT_EQ(store->read(), std::nullopt);
    EXPECT_EQ(store->mode(), SessionStorage::File);
    // Even a minute later no retry is offered, since the mode is now File and the elapsed time is
    // not looked at.
    now += 60s;
    EXPECT_FALSE(store->should_retry());
}

TEST_F(SecretStoreTest, ReadsTheEntryWhenThereIsNoFile)
{
    auto store = make_store();
    EXPECT_EQ(store->read(), std::nullopt); // no entry is no error
    EXPECT_EQ(store->mode(), SessionStorage::Keychain);
    keychain->value = std::string(secret);
    EXPECT_EQ(store->read(), std::string(secret));
}

TEST_F(SecretStoreTest, UnusableFilesCountAsNone)
{
    auto store = make_store();
    keychain->value = "from the entry";
    // One empty file and one whose first bytes cannot occur in UTF-8.
    for (std::string_view text : { std::string_view(""), std::string_view("\xff\xfe not text", 11) }) {
        write_fallback(text);
        EXPECT_EQ(store->read(), "from the entry");
        // Left in place, not moved.
        EXPECT_TRUE(std::filesystem::exists(fallback));
        // No set call means the unusable text was not offered to the entry.
        EXPECT_EQ(keychain->set_calls, 0);
    }
}

TEST_F(SecretStoreTest, WriteGoesToTheEntryAndDropsTheFile)
{
    write_fallback("old");
    auto store = make_store();
    ASSERT_TRUE(store->write(secret).has_value());
    EXPECT_EQ(keychain->value, std::string(secret));
    EXPECT_FALSE(std::filesystem::exists(fallback));
    EXPECT_EQ(store->mode(), SessionStorage::Keychain);
}

TEST_F(SecretStoreTest, WriteFallsBackToAPrivateFile)
{
    auto store = make_store();
    keychain->set_error = KeychainError::refused("locked");
    // A refused set is not an error to the caller, as the file takes the secret.
    ASSERT_TRUE(store->write(secret).has_value());
    EXPECT_EQ(*read_whole_file(fallback), secret);
    EXPECT_FALSE(std::filesystem::exists(fallback.parent_path() / "session.tmp"));
    EXPECT_EQ(store->mode(), SessionStorage::File);
    struct stat status {};
    ASSERT_EQ(::stat(fallback.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The data folder did not exist before, so 0700 is the mode write created it with.
    ASSERT_EQ(::stat(fallback.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SecretStoreTest, WithoutBackendTheFileIsTheHome)
{
    testing::internal::CaptureStderr();
    auto store = make_store(std::unexpected(KeychainError::unavailable("no \"bus\" at C:\\x")));
    // The message holds quotes and a backslash to show that the printed error escapes them.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "keychain unavailable, keeping the session in a file: Unavailable(\"no \\\"bus\\\" at C:\\\\x\")\n");
    EXPECT_FALSE(store->has_backend());
    EXPECT_EQ(store->mode(), SessionStorage::File);
    EXPECT_EQ(store->read(), std::nullopt);
    ASSERT_TRUE(store->write(secret).has_value());
    EXPECT_EQ(store->read(), std::string(secret));
    EXPECT_EQ(store->mode(), SessionStorage::File);
    store->remove();
    EXPECT_FALSE(std::filesystem::exists(fallback));
    // With no backend, remove does not touch the mode.
    EXPECT_EQ(store->mode(), SessionStorage::File);
}

TEST_F(SecretStoreTest, TheFileIsNeverWrittenThroughALinkAndEndsPrivate)
{
    auto store = make_store(std::unexpected(KeychainError::unavailable("none")));
    std::filesystem::create_directories(fallback.parent_path());
    auto temporary_file = fallback.parent_path() / "session.tmp";

    // A temporary left with wide rights is narrowed before the secret goes in.
    ASSERT_TRUE(write_file_replacing(fallback.parent_path() / "x.tmp", temporary_file, "stale").has_value());
    ASSERT_EQ(::chmod(temporary_file.c_str(), 0666), 0);
    ASSERT_TRUE(store->write(secret).has_value());
    struct stat status {};
    ASSERT_EQ(::stat(fallback.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A link planted at the temporary name is not followed: the write fails, the link's
    // target keeps its content.
    auto elsewhere = temporary.path() / "elsewhere";
    ASSERT_TRUE(write_file_replacing(temporary.path() / "y.tmp", elsewhere, "not yours").has_value());
    std::filesystem::create_symlink(elsewhere, temporary_file);
    auto written = store->write("another secret");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().is(CoreError::Kind::Io));
    EXPECT_EQ(*read_whole_file(elsewhere), "not yours");
    // The failed write did not reach the old fallback file, so the earlier secret can still be
    // read.
    EXPECT_EQ(*read_whole_file(fallback), secret);
}

TEST_F(SecretStoreTest, AFailedFileWriteIsIoAndKeepsTheMode)
{
    auto store = make_store(std::unexpected(KeychainError::unavailable("none")));
    std::filesystem::create_directories(fallback.parent_path());
    // A folder at the temporary name makes the file write fail even for root, whom permission bits
    // would not stop.
    std::filesystem::create_directory(fallback.parent_path() / "session.tmp");
    auto written = store->write(secret);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().is(CoreError::Kind::Io));
    EXPECT_EQ(written.error().to_string().find("r1"), std::string::npos);
    EXPECT_EQ(store->mode(), SessionStorage::File);
}

TEST_F(SecretStoreTest, RemoveIsSilentAndThorough)
{
    auto store = make_store();
    store->remove(); // nothing anywhere
    EXPECT_EQ(store->mode(), SessionStorage::Keychain);

    keychain->value = std::string(secret);
    write_fallback(secret);
    ASSERT_TRUE(write_file_replacing(fallback.parent_path() / "y.tmp", fallback.parent_path() / "session.tmp", secret).has_value());
    // The entry refuses deletion, yet both files must still go: one failure does not end the
    // cleanup.
    keychain->remove_error = KeychainError::refused("locked");
    store->remove();
    EXPECT_FALSE(std::filesystem::exists(fallback));
    EXPECT_FALSE(std::filesystem::exists(fallback.parent_path() / "session.tmp"));

    keychain->remove_error.reset();
    store->remove();
    EXPECT_EQ(keychain->value, std::nullopt);
}

TEST(KeychainErrorText, IsTheVariantAndTheQuotedMessage)
{
    EXPECT_EQ(KeychainError::unavailable("no bus").to_string(), "Unavailable(\"no bus\")");
    // Tab, newline and the control byte 1 become visible escapes, so such a message cannot break
    // the single line printed to standard error.
    EXPECT_EQ(KeychainError::refused("a\tb\nc\x01").to_string(), "Refused(\"a\\tb\\nc\\u{1}\")");
}

}
}
