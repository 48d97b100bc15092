/*
 * Checks the write queue against the fixture's database, from the exact payload text to the rows
 * and their counts. Payload tests compare JSON in both directions, while row tests read columns
 * back through SQL and sometimes insert or alter rows directly to reach states that the queue
 * functions do not produce. The helpers take the database lock for one call and release it on
 * return, so a test that holds the lock itself calls the queue functions directly. The closing
 * test covers how refused uploads are classified.
 */
#include "core/stream/stream_writes.h"

#include "core/api/upload_rejection.h"
#include "tests/support/stream_test_support.h"

namespace drive {
namespace {

using testing::StreamFixture;

class StreamWritesTest : public StreamFixture {
protected:
    // A failure is recorded without stopping the test, and a default id is returned in its place.
    // The default due time of 1000 is what the sequence test later reads back.
    Uuid enqueue(Uuid node, Write const& write, int64_t due = 1000)
    {
        auto db = store().lock_stream_db();
        auto id = enqueue_write(*db, node, write, due);
        EXPECT_TRUE(id) << id.error().to_string();
        return id.value_or(Uuid {});
    }
    std::vector<QueuedWrite> of_node(Uuid node)
    {
        auto db = store().lock_stream_db();
        return writes_of_node(*db, node).value();
    }
    // `column` may be any SQL expression, and the parentheses keep it whole. Joining it to a text
    // turns numbers into text, but a NULL anywhere makes the whole result NULL, so callers wrap
    // nullable columns in `coalesce`.
    std::string column_of(Uuid write, std::string const& column)
    {
        return query_text("SELECT '' || (" + column + ") FROM writes WHERE id = '" + write.to_string() + "'");
    }
};

TEST_F(StreamWritesTest, SequenceNumbersAreNeverGivenTwice)
{
    auto first = enqueue(id(1), writes::Trash {});
    EXPECT_EQ(column_of(first, "seq"), "1");
    {
        // The block releases the lock before `enqueue` takes it again below.
        auto db = store().lock_stream_db();
        EXPECT_EQ(delete_write(*db, first).value(), 1);
        // Deleting the same id again is no error and reports zero rows.
        EXPECT_EQ(delete_write(*db, first).value(), 0);
    }
    auto second = enqueue(id(1), writes::Trash {});
    // The table was empty before this write, so a number taken from the highest remaining row
    // would be 1 again. The expected 2 shows that the counter survives the delete.
    EXPECT_EQ(column_of(second, "seq"), "2");
    EXPECT_EQ(column_of(second, "attempts || ' ' || due_at || ' ' || coalesce(error, 'null') || ' ' || coalesce(error_kind, 'null')"),
        "0 1000 null null");
    // Ids are version 7 UUIDs.
    EXPECT_EQ(second.bytes[6] >> 4, 7);
}

TEST_F(StreamWritesTest, AnEmptyNewFileIsStoredExactly)
{
    auto upload = enqueue(id(1), writes::Upload {});
    // The text is compared in full because key order and the lack of spaces matter: `count_writes`
    // finds uploads by how the payload begins.
    EXPECT_EQ(column_of(upload, "payload"), R"({"kind":"upload","base":null,"size":0,"conflict":null,"copy":null})");
    EXPECT_EQ(count_writes(store()).value(), (WriteCounts { 1, 1 }));
    enqueue(id(2), writes::CreateFolder { root(), "New" });
    // A folder raises the total to 2 and leaves the uploads at 1.
    EXPECT_EQ(count_writes(store()).value(), (WriteCounts { 2, 1 }));
}

TEST_F(StreamWritesTest, EveryKindHasOneCompactForm)
{
    auto a = id(1).to_string(), b = id(2).to_string(), c = id(3).to_string();
    struct Case {
        Write write;
        std::string json;
    };
    // Update and trash appear both with their optional fields set and with them absent, which must
    // be written as null and not left out.
    Case const cases[] = {
        { writes::CreateFolder { id(1), "Y" }, R"({"kind":"createFolder","parent":")" + a + R"(","name":"Y"})" },
        { writes::Upload { id(1), 12, ConflictOrigin { id(2), ConflictReason::Name }, id(3) },
            R"({"kind":"upload","base":")" + a + R"(","size":12,"conflict":{"nodeId":")" + b + R"(","reason":"name"},"copy":")" + c + R"("})" },
        { writes::Update { "C", id(1), "A", id(2) },
            R"({"kind":"update","name":"C","parent":")" + a + R"(","from_name":"A","from_parent":")" + b + R"("})" },
        { writes::Update { std::nullopt, std::nullopt, "", std::nullopt },
            R"({"kind":"update","name":null,"parent":null,"from_name":"","from_parent":null})" },
        { writes::Trash { id(1) }, R"({"kind":"trash","base_revision":")" + a + R"("})" },
        { writes::Trash {}, R"({"kind":"trash","base_revision":null})" },
    };
    // Inside the loop `c` is the case and hides the id text of the same name above.
    for (auto const& c : cases) {
        EXPECT_EQ(serialize_write(c.write).value(), c.json);
        // Reading the expected text back must give an equal value, so both directions are held to
        // the same form.
        auto read = parse_write(c.json);
        ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.write) << c.json;
    }
}

TEST_F(StreamWritesTest, PayloadsAreReadByTheirKeys)
{
    auto a = id(1).to_string();
    struct Case {
        std::string json;
        std::optional<Write> write; // none: the read fails
        std::string error = {};     // a part of the failure's text
    };
    // The first four cases succeed with fields left out, keys reordered, an unknown key and outer
    // white space. The rest fail, some while parsing and some on the fields. The 200 brackets are
    // balanced and thus valid JSON, so their "nesting" error comes from the depth limit, which is
    // tested before the check for an object.
    Case const cases[] = {
        { R"({"kind":"update","name":"n"})", writes::Update { "n", std::nullopt, "", std::nullopt } },
        { R"({"name":"n","kind":"update"})", writes::Update { "n", std::nullopt, "", std::nullopt } },
        { R"({"kind":"trash","extra":[1,{"x":2}]})", writes::Trash {} },
        { " {\"size\":5,\"kind\":\"upload\"} \n", writes::Upload { std::nullopt, 5, std::nullopt, std::nullopt } },
        { R"({"kind":"upload"})", std::nullopt, "missing field `size`" },
        { R"({"kind":"createFolder","name":"x"})", std::nullopt, "missing field `parent`" },
        { R"({"kind":"createFolder","parent":")" + a + R"("})", std::nullopt, "missing field `name`" },
        { R"({"parent":")" + a + R"("})", std::nullopt, "missing field `kind`" },
        { R"({"kind":"trash","kind":"trash"})", std::nullopt, "duplicate field `kind`" },
        { R"({"kind":"update","name":"a","from_name":"b","name":"c"})", std::nullopt, "duplicate field `name`" },
        { R"({"kind":"upload","size":1,"conflict":{"nodeId":")" + a + R"(","reason":"edit","reason":"name"}})", std::nullopt,
            "duplicate field `reason`" },
        { R"({"kind":"move"})", std::nullopt, "unknown variant `move`" },
        { R"({"kind":"Trash"})", std::nullopt, "unknown variant" },
        { R"({"kind":"upload","size":-1})", std::nullopt, "out of range" },
        { R"({"kind":"trash","base_revision":"x"})", std::nullopt, "invalid UUID" },
        { R"({"kind":"trash"} x)", std::nullopt, "invalid JSON" },
        { R"(["kind","trash"])", std::nullopt, "expected an object" },
        { std::string(200, '[') + std::string(200, ']'), std::nullopt, "nesting" },
    };
    for (auto const& c : cases) {
        auto read = parse_write(c.json);
        if (c.write) {
            ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
            EXPECT_EQ(*read, *c.write) << c.json;
        } else {
            // Stops the test on an unexpected success, since the lines below read the error.
            ASSERT_FALSE(read) << c.json;
            EXPECT_TRUE(read.error().is(CoreError::Kind::Serialization)) << c.json;
            // Only a part of the message is searched for, so its other wording may change.
            EXPECT_NE(read.error().message().find(c.error), std::string::npos) << c.json << ": " << read.error().message();
        }
    }
}

TEST_F(StreamWritesTest, UnreadableRowsAreSkippedButCounted)
{
    auto good = enqueue(id(1), writes::Trash {});
    auto node = id(1).to_string();
    // These rows go around `enqueue_write`, which could not produce the first two: one upload has
    // no size and one id is no UUID. The third reads well. Their numbers from 10 up sort them
    // after the first write, whose number is 1.
    execute("INSERT INTO writes (id, seq, node_id, payload, due_at) VALUES"
            " ('0190a0b0-0000-7000-8000-000000000001', 10, '" + node + R"(', '{"kind":"upload"}', 0),)"
            " ('not-an-id', 11, '" + node + R"(', '{"kind":"trash"}', 0),)"
            " ('0190a0b0-0000-7000-8000-000000000003', 12, '" + node + R"(', '{"kind":"update","name":"n"}', 0))");
    auto found = of_node(id(1));
    // Of the four rows, those numbered 1 and 12 remain, in that order.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, good);
    EXPECT_EQ(found[0].node_id, id(1));
    EXPECT_EQ(found[1].payload, Write(writes::Update { "n", std::nullopt, "", std::nullopt }));
    // All four rows count, and the upload without a size still counts as an upload.
    EXPECT_EQ(count_writes(store()).value(), (WriteCounts { 4, 1 }));
}

TEST_F(StreamWritesTest, ATextThatIsNotUtf8CannotBeQueued)
{
    // The lock is held to the end of the test, so `enqueue_write` is called directly instead of
    // through the helper, which would lock again.
    auto db = store().lock_stream_db();
    // The byte 0xff never occurs in UTF-8.
    auto queued = enqueue_write(*db, id(1), writes::CreateFolder { root(), "bad\xff" }, 0);
    ASSERT_FALSE(queued);
    EXPECT_TRUE(queued.error().is(CoreError::Kind::Serialization));
    EXPECT_EQ(read_stream_state(*db).value(), StreamState {});
    auto statement = db->prepare("SELECT op_seq FROM stream_state").value();
    ASSERT_TRUE(statement.step().value());
    // The counter is still 0 because serialization fails before it is advanced.
    EXPECT_EQ(statement.column_int64(0).value(), 0);
}

TEST_F(StreamWritesTest, RetryAllMakesEveryWriteDueAndKeepsItsHistory)
{
    // With no rows queued the call still succeeds.
    EXPECT_TRUE(retry_all_writes(store()));
    auto write = enqueue(id(1), writes::Trash {}, 5000);
    // Gives the row the history of a write that failed three times, so the check below can tell
    // that only the due time was reset from 5000 to 0.
    execute("UPDATE writes SET attempts = 3, error = 'boom', error_kind = 'offline'");
    ASSERT_TRUE(retry_all_writes(store()));
    EXPECT_EQ(column_of(write, "due_at || ' ' || attempts || ' ' || error || ' ' || error_kind"), "0 3 boom offline");
}

TEST_F(StreamWritesTest, ErrorKindsAreExactTexts)
{
    char const* texts[] = { "quota", "plan_limit", "not_allowed", "too_large", "offline", "signed_out", "read_only", "failed" };
    // Walks the numbers 0 to 7 through text, kind and number, which fails if the enum and the
    // table of texts fall out of step.
    for (uint8_t number = 0; number < 8; ++number) {
        auto kind = parse_error_kind(texts[number]);
        ASSERT_TRUE(kind) << texts[number];
        EXPECT_EQ(error_kind_number(kind), number);
        EXPECT_EQ(error_kind_text(*kind), texts[number]);
    }
    // A different case or a trailing space is enough to be refused. "infected" is a result of
    // `upload_rejection_kind` but has no `ErrorKind`.
    for (char const* text : { "Quota", "infected", "", "quota " })
        EXPECT_EQ(parse_error_kind(text), std::nullopt) << text;
    EXPECT_EQ(error_kind_number(std::nullopt), 255);
}

TEST_F(StreamWritesTest, UploadRefusalsNeedTheirExactStatus)
{
    auto http = [](uint16_t status, char const* code) { return CoreError::http(HttpError { status, code, {}, {} }); };
    EXPECT_EQ(upload_rejection_kind(http(422, "file_type_blocked")), "not_allowed");
    // The same code as above under another status gives no kind, so status and code must match as
    // a pair.
    EXPECT_EQ(upload_rejection_kind(http(403, "file_type_blocked")), std::nullopt);
    EXPECT_EQ(upload_rejection_kind(http(403, "file_infected")), "infected");
    EXPECT_EQ(upload_rejection_kind(http(422, "file_type_too_large")), "too_large");
    // The familiar code alone is not enough here, as this error is not built from an HTTP status.
    EXPECT_EQ(upload_rejection_kind(CoreError::remote("file_infected")), std::nullopt);
}

}
}
