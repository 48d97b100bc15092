/*
 * Runs both paced readers over in-memory strings, with a real limiter that has no rate set, so
 * only its grant cap and its pauses show. The tests compare three counts after each step: what the
 * read returned, what the source still holds and what the limiter recorded. Together these show
 * whether a refused or failed read moved anything.
 */
#include "core/bandwidth/throttled_reader.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

// Fails each read after the grant was given, so an error seen by the test comes from the source
// and not from the limiter.
class FailingReader final : public ByteReader {
public:
    Result<size_t> read(std::span<char>) override { return fail(CoreError::from_errno(ECONNRESET)); }
};

TEST(ThrottledReader, ReadsAtMostOneGrantAndRecordsEveryRead)
{
    auto limiter = std::make_shared<Limiter>();
    std::string const source(20000, 'x');
    SpanReader inner(source);
    ThrottledReader reader(inner, limiter, "ns", Direction::Upload);
    std::string buffer(65536, '\0');

    EXPECT_EQ(*reader.read(std::span<char>(buffer.data(), 0)), 0u);
    EXPECT_EQ(limiter->totals("ns").upload, 0u);
    EXPECT_EQ(limiter->speeds("ns"), Speeds {});

    std::vector<size_t> counts;
    for (int i = 0; i < 4; ++i)
        counts.push_back(*reader.read(buffer));
    // 20000 bytes are two full grants of 8192 and a rest of 3616; the fourth read meets the end.
    EXPECT_EQ(counts, (std::vector<size_t> { 8192, 8192, 3616, 0 }));
    EXPECT_EQ(limiter->totals("ns").upload, 20000u);
    EXPECT_EQ(limiter->totals("ns").download, 0u);
}

TEST(ThrottledReader, PauseFailsBeforeAnythingIsRead)
{
    auto limiter = std::make_shared<Limiter>();
    std::string const source(100, 'x');
    SpanReader inner(source);
    ThrottledReader reader(inner, limiter, "ns", Direction::Upload);
    char buffer[64];
    ASSERT_EQ(*reader.read(buffer), 64u);

    limiter->set_paused(true);
    auto paused = reader.read(buffer);
    ASSERT_FALSE(paused);
    EXPECT_TRUE(is_sync_paused(paused.error()));
    // 100 bytes less the 64 of the first read: the paused read took nothing from the source.
    EXPECT_EQ(inner.remaining(), 36u);
    EXPECT_EQ(limiter->totals("ns").upload, 64u);
}

TEST(ThrottledReader, InnerErrorsPassUnchangedAndAreNotRecorded)
{
    auto limiter = std::make_shared<Limiter>();
    FailingReader inner;
    ThrottledReader reader(inner, limiter, "ns", Direction::Download);
    char buffer[64];
    auto result = reader.read(buffer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().io_code(), std::errc::connection_reset);
    EXPECT_EQ(limiter->totals("ns").download, 0u);
}

TEST(ThrottledBody, StopsAtItsLimitWithoutOfferingMoreToTheSource)
{
    auto limiter = std::make_shared<Limiter>();
    std::string const source(5'000'000, 'b');
    SpanReader inner(source);
    ThrottledBody body(inner, "ns", limiter, Direction::Download, 4'194'305);
    std::string out;
    ASSERT_TRUE(read_to_end(body, out, 65536));
    EXPECT_EQ(out.size(), 4'194'305u);
    // The source keeps 805,695 bytes, so the 0 read below comes from the used-up budget and not
    // from the end of the data.
    EXPECT_EQ(inner.remaining(), 5'000'000u - 4'194'305u);
    EXPECT_EQ(body.remaining(), 0u);
    char buffer[16];
    EXPECT_EQ(*body.read(buffer), 0u);
    EXPECT_EQ(limiter->totals("ns").download, 4'194'305u);
}

TEST(ThrottledBody, PauseDuringABodyFailsTheNextRead)
{
    auto limiter = std::make_shared<Limiter>();
    std::string const source(30000, 'b');
    SpanReader inner(source);
    ThrottledBody body(inner, "ns", limiter, Direction::Download, 4'194'305);
    char buffer[8192];
    ASSERT_EQ(*body.read(buffer), 8192u);
    limiter->set_key_paused("ns", true);
    auto paused = body.read(buffer);
    ASSERT_FALSE(paused);
    EXPECT_TRUE(is_sync_paused(paused.error()));
    // The refused read leaves the budget at 4,186,113, where the first read put it.
    EXPECT_EQ(body.remaining(), 4'194'305u - 8192u);
}

}
}
