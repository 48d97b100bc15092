/*
 * Checks the record readers and writers on texts in memory, then the wipe marker on a real file
 * system. The three reading suites share one case type and run each text through its reader,
 * comparing only acceptance except where a record is checked too. Single tests pin what those
 * tables leave out: field mapping, error messages, key order and the fixed texts. The file tests
 * share a fixture that starts with a folder not yet created, so each test sets up the disk state
 * it needs.
 */
#include "desktop/session/session_records.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs/file_io.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

// One row of a reading table: a text and whether its reader must accept it.
struct TextCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique within its suite.
    char const* name;
    char const* text;
    bool valid;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside TextCase. Without
// it, a parameter is printed as the raw bytes of the struct.
void PrintTo(TextCase const& test, std::ostream* out) { *out << test.name; }

class StoredReading : public testing::TestWithParam<TextCase> { };

TEST_P(StoredReading, AcceptsOnlyWellFormedRecords)
{
    auto const& test = GetParam();
    auto stored = read_stored(test.text);
    EXPECT_EQ(stored.has_value(), test.valid) << test.text;
    if (stored) {
        // Every accepted text in the table carries these same four values, whatever its form or
        // key order, so one expected record serves them all. A new valid case has to use them too.
        EXPECT_EQ(*stored, (Stored { "https://api", "r1", "u1", "d1" }));
    }
}

// Most refused cases differ from the plain text in one respect, so a failure points at one rule.
// The repeated key has the same value both times, which shows that the repetition itself is
// refused and not a conflict between values. The long array fails although its first four values
// are right, while an extra key in an object passes.
INSTANTIATE_TEST_SUITE_P(Cases, StoredReading,
    testing::Values(
        TextCase { "plain", R"({"server":"https://api","refreshToken":"r1","userId":"u1","deviceId":"d1"})", true },
        TextCase { "extra_key_with_array_of_objects",
            R"({"server":"https://api","extra":[{"a":1},{"b":[2]}],"refreshToken":"r1","userId":"u1","deviceId":"d1"})", true },
        TextCase { "keys_in_any_order", R"({"deviceId":"d1","userId":"u1","refreshToken":"r1","server":"https://api"})", true },
        TextCase { "no_device_id", R"({"server":"https://api","refreshToken":"r1","userId":"u1"})", false },
        TextCase { "repeated_key",
            R"({"server":"https://api","refreshToken":"r1","userId":"u1","deviceId":"d1","userId":"u1"})", false },
        TextCase { "key_of_other_case", R"({"Server":"https://api","refreshToken":"r1","userId":"u1","deviceId":"d1"})", false },
        TextCase { "number_for_text", R"({"server":"https://api","refreshToken":"r1","userId":7,"deviceId":"d1"})", false },
        TextCase { "null_for_text", R"({"server":"https://api","refreshToken":null,"userId":"u1","deviceId":"d1"})", false },
        TextCase { "trailing_line_feed", "{\"server\":\"https://api\",\"refreshToken\":\"r1\",\"userId\":\"u1\",\"deviceId\":\"d1\"}\n", true },
        TextCase { "trailing_blanks", "{\"server\":\"https://api\",\"refreshToken\":\"r1\",\"userId\":\"u1\",\"deviceId\":\"d1\"} \t\r\n", true },
        TextCase { "second_object",
            R"({"server":"https://api","refreshToken":"r1","userId":"u1","deviceId":"d1"}{"server":"x"})", false },
        TextCase { "trailing_text", R"({"server":"https://api","refreshToken":"r1","userId":"u1","deviceId":"d1"} x)", false },
        TextCase { "array_form", R"(["https://api","r1","u1","d1"])", true },
        TextCase { "short_array", R"(["https://api","r1","u1"])", false },
        TextCase { "long_array", R"(["https://api","r1","u1","d1","x"])", false },
        TextCase { "text_not_record", R"("https://api")", false },
        TextCase { "empty", "", false },
        TextCase { "cut_off", R"({"server":"https://api","refreshToken":"r1)", false }),
    [](auto const& info) { return std::string(info.param.name); });

class WebSessionReading : public testing::TestWithParam<TextCase> { };

TEST_P(WebSessionReading, AcceptsOnlyWellFormedSessions)
{
    auto const& test = GetParam();
    // The string_view selects the overload that parses text; the other one takes a value already
    // parsed.
    auto session = read_web_session(std::string_view(test.text));
    EXPECT_EQ(session.has_value(), test.valid) << test.text;
}

// The largest lifetime is the top of uint64_t, which a reader going through a signed type would
// refuse or change. The user cases apply the record rules one level down: further keys are skipped
// in an object, but a second array element is an error. In the wrong-order array, 60 stands where
// the refresh token belongs and fails as a text.
INSTANTIATE_TEST_SUITE_P(Cases, WebSessionReading,
    testing::Values(
        TextCase { "plain", R"({"accessToken":"a","refreshToken":"r","expiresIn":3600,"deviceId":"d","user":{"id":"u"}})", true },
        TextCase { "expires_in_zero", R"({"accessToken":"a","refreshToken":"r","expiresIn":0,"deviceId":"d","user":{"id":"u"}})", true },
        TextCase { "expires_in_negative", R"({"accessToken":"a","refreshToken":"r","expiresIn":-5,"deviceId":"d","user":{"id":"u"}})", false },
        TextCase { "expires_in_fraction", R"({"accessToken":"a","refreshToken":"r","expiresIn":3600.5,"deviceId":"d","user":{"id":"u"}})", false },
        TextCase { "expires_in_text", R"({"accessToken":"a","refreshToken":"r","expiresIn":"3600","deviceId":"d","user":{"id":"u"}})", false },
        TextCase { "expires_in_largest", R"({"accessToken":"a","refreshToken":"r","expiresIn":18446744073709551615,"deviceId":"d","user":{"id":"u"}})", true },
        TextCase { "user_with_more_keys", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"deviceId":"d","user":{"name":"n","id":"u","tags":[1]}})", true },
        TextCase { "user_without_id", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"deviceId":"d","user":{"name":"n"}})", false },
        TextCase { "user_as_array", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"deviceId":"d","user":["u"]})", true },
        TextCase { "user_as_long_array", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"deviceId":"d","user":["u","v"]})", false },
        TextCase { "user_as_text", R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"deviceId":"d","user":"u"})", false },
        TextCase { "array_form", R"(["a","r",60,"d",{"id":"u"}])", true },
        TextCase { "array_form_nested_array", R"(["a","r",60,"d",["u"]])", true },
        TextCase { "array_form_wrong_order", R"(["a",60,"r","d",["u"]])", false }),
    [](auto const& info) { return std::string(info.param.name); });

// The table checks acceptance only. Here each text field has a different value, so two swapped
// fields would show.
TEST(WebSessionReading, KeepsEveryField)
{
    auto session = read_web_session(
        std::string_view(R"({"accessToken":"a","refreshToken":"r","expiresIn":3600,"deviceId":"d","user":{"id":"u"}})"));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->access_token, "a");
    EXPECT_EQ(session->refresh_token, "r");
    EXPECT_EQ(session->expires_in, 3600u);
    EXPECT_EQ(session->device_id, "d");
    EXPECT_EQ(session->user.id, "u");
}

// Each text fails at another point: the first ends inside the token, the second parses but has a
// number for "userId", and the third has text after a complete object. The first and third test
// the fixed parser message, the second the message of a field check.
TEST(SessionRecordErrors, NeverQuoteTheText)
{
    // A cut-off text stops the parser inside the token; its message must not carry it.
    for (char const* text : { R"({"server":"https://api","refreshToken":"secret-token-123)",
             R"({"server":"https://api","refreshToken":"secret-token-123","userId":1,"deviceId":"d"})",
             R"({"server":"https://api","refreshToken":"secret-token-123"} trailing)" }) {
        auto stored = read_stored(text);
        ASSERT_FALSE(stored.has_value());
        // Looks for the start of the token only, so a message quoting a part of it is caught as
        // well.
        EXPECT_EQ(stored.error().to_string().find("secret-token"), std::string::npos) << stored.error().to_string();
    }
}

class WipeMarkerReading : public testing::TestWithParam<TextCase> { };

TEST_P(WipeMarkerReading, AcceptsOnlyWellFormedMarkers)
{
    auto const& test = GetParam();
    EXPECT_EQ(read_wipe_marker_text(test.text).has_value(), test.valid) << test.text;
}

// The time may be negative but has to fit int64_t: 9223372036854775808 is one past its largest
// value. The stage is matched by its exact text, so neither another case nor the enum's number 0
// is accepted.
INSTANTIATE_TEST_SUITE_P(Cases, WipeMarkerReading,
    testing::Values(
        TextCase { "started", R"({"server":"s","refreshToken":"r","startedAt":5,"stage":"started"})", true },
        TextCase { "acknowledged", R"({"server":"s","refreshToken":"r","startedAt":5,"stage":"acknowledged"})", true },
        TextCase { "deleted_array", R"(["s","r",5,"deleted"])", true },
        TextCase { "negative_time", R"({"server":"s","refreshToken":"r","startedAt":-5,"stage":"started"})", true },
        TextCase { "unknown_stage", R"({"server":"s","refreshToken":"r","startedAt":5,"stage":"finished"})", false },
        TextCase { "stage_of_other_case", R"({"server":"s","refreshToken":"r","startedAt":5,"stage":"Started"})", false },
        TextCase { "stage_number", R"({"server":"s","refreshToken":"r","startedAt":5,"stage":0})", false },
        TextCase { "fractional_time", R"({"server":"s","refreshToken":"r","startedAt":5.5,"stage":"started"})", false },
        TextCase { "time_past_signed_range", R"({"server":"s","refreshToken":"r","startedAt":9223372036854775808,"stage":"started"})", false },
        TextCase { "missing_time", R"({"server":"s","refreshToken":"r","stage":"started"})", false }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StoredWriting, IsOneCompactLineInKeyOrder)
{
    // The quote inside the token checks that values are escaped; the whole text is compared, so an
    // added space or a moved key fails too.
    EXPECT_EQ(write_stored(Stored { "https://api.example", "r\"1", "u1", "d1" }),
        R"({"server":"https://api.example","refreshToken":"r\"1","userId":"u1","deviceId":"d1"})");
    Stored stored { "https://api", "r1", "u1", "d1" };
    // Reading back what was written has to give an equal record, which ties the writer's key names
    // to the reader's.
    EXPECT_EQ(read_stored(write_stored(stored)), stored);
}

// These texts leave the process, in "wipe.json" and in what the web client is told, so changing
// one breaks whoever reads it. A failure here calls for a look at those readers, not just a new
// expectation.
TEST(StorageAndStageTexts, AreFixed)
{
    EXPECT_EQ(session_storage_text(SessionStorage::Keychain), "keychain");
    EXPECT_EQ(session_storage_text(SessionStorage::File), "file");
    EXPECT_EQ(session_storage_text(SessionStorage::Locked), "locked");
    EXPECT_EQ(int(SessionStorage::Locked), 2);
    EXPECT_EQ(wipe_stage_text(WipeStage::Acknowledged), "acknowledged");
    EXPECT_EQ(parse_wipe_stage("deleted"), WipeStage::Deleted);
    EXPECT_EQ(parse_wipe_stage("done"), std::nullopt);
}

class WipeMarkerFile : public testing::Test {
protected:
    // Declared before the folder, whose initial value is built from its path; members are
    // initialized in this order.
    test::TemporaryFolder temporary;
    // Two levels below the temporary folder and not created here, so the first write has to make
    // the parent as well.
    std::filesystem::path folder = temporary.path() / "data" / "com.velmora.drive";
    WipeMarker marker { "https://api", "refresh-1", 1234, WipeStage::Started };
};

TEST_F(WipeMarkerFile, IsWrittenPrivatelyAndReadBack)
{
    // With no folder at all, reading gives no marker instead of an error.
    EXPECT_EQ(read_wipe_marker(folder), std::nullopt);
    ASSERT_TRUE(write_wipe_marker(marker, folder).has_value());
    EXPECT_EQ(read_wipe_marker(folder), marker);
    // Compares the raw text, because a reader and a writer wrong in the same way would still agree
    // with each other.
    EXPECT_EQ(*read_whole_file(folder / "wipe.json"),
        R"({"server":"https://api","refreshToken":"refresh-1","startedAt":1234,"stage":"started"})");
    struct stat status {};
    ASSERT_EQ(::stat((folder / "wipe.json").c_str(), &status), 0);
    // The mask leaves out the file type bits that st_mode also holds.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The rename moves the temporary away, so none remains after a successful write.
    EXPECT_FALSE(std::filesystem::exists(folder / "wipe.json.tmp"));

    ASSERT_TRUE(remove_wipe_marker(folder).has_value());
    EXPECT_EQ(read_wipe_marker(folder), std::nullopt);
    // The second removal finds nothing and still succeeds, so a caller may repeat it.
    EXPECT_TRUE(remove_wipe_marker(folder).has_value());
}

TEST_F(WipeMarkerFile, AnInvalidFileIsNoMarker)
{
    // The write below goes straight to the file helper, not through write_wipe_marker, so the test
    // makes the folder itself.
    std::filesystem::create_directories(folder);
    // Valid JSON that lacks three of the four keys: the refusal has to come from the record rules,
    // not from the parser.
    ASSERT_TRUE(write_file_replacing(folder / "x.tmp", folder / "wipe.json", R"({"server":"s"})").has_value());
    EXPECT_EQ(read_wipe_marker(folder), std::nullopt);
}

TEST_F(WipeMarkerFile, StageNeverMovesBack)
{
    marker.stage = WipeStage::Deleted;
    ASSERT_TRUE(write_wipe_marker(marker, folder).has_value());
    // With the file gone, finding one after the call proves that it was written although the stage
    // did not change.
    std::filesystem::remove(folder / "wipe.json");
    ASSERT_TRUE(advance_wipe_stage(marker, folder, WipeStage::Acknowledged).has_value());
    EXPECT_EQ(marker.stage, WipeStage::Deleted);
    // Always rewritten, with the stage still "deleted".
    EXPECT_EQ(read_wipe_marker(folder)->stage, WipeStage::Deleted);

    // The file still says "deleted" at this point, but the comparison is with the marker passed
    // in. That one is at Started, so it rises to Acknowledged and replaces the file's content.
    marker.stage = WipeStage::Started;
    ASSERT_TRUE(advance_wipe_stage(marker, folder, WipeStage::Acknowledged).has_value());
    EXPECT_EQ(read_wipe_marker(folder)->stage, WipeStage::Acknowledged);
}

TEST_F(WipeMarkerFile, AFailedWriteLeavesTheOldMarker)
{
    ASSERT_TRUE(write_wipe_marker(marker, folder).has_value());
    // A folder where the temporary file goes makes the write fail before the rename.
    std::filesystem::create_directory(folder / "wipe.json.tmp");
    // Differs from the first marker in its stage, so the last check can tell the old content from
    // the new.
    WipeMarker later = marker;
    later.stage = WipeStage::Acknowledged;
    auto written = write_wipe_marker(later, folder);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().is(CoreError::Kind::Io));
    EXPECT_EQ(read_wipe_marker(folder), marker);
}

// The folder may exist already with wider rights. It is set to 0755 explicitly, so the outcome
// does not depend on the umask, and writing a marker has to bring it down to 0700.
TEST_F(WipeMarkerFile, NarrowsAnExistingWideFolder)
{
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(write_wipe_marker(marker, folder).has_value());
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

}
}
