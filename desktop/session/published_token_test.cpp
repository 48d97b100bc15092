/*
 * Checks that tokens of different sizes come back as published, then races four readers against
 * one writer to catch copies mixed from two publishes.
 */
#include "desktop/session/published_token.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace drive {
namespace {

TEST(PublishedToken, HoldsWhatWasLastPublished)
{
    PublishedToken published;
    EXPECT_EQ(published.read(), std::nullopt);
    // The sizes cover part of a word, exactly one word, one byte into a second word, the empty
    // token, which must still count as published, and the full capacity.
    for (std::string text : { std::string("a"), std::string(8, 'b'), std::string(9, 'c'), std::string(""),
             std::string(PublishedToken::capacity, 'd') }) {
        published.publish(TokenCopy { text, 42 });
        auto read = published.read();
        ASSERT_TRUE(read.has_value()) << text.size();
        EXPECT_EQ(read->access_token, text);
        EXPECT_EQ(read->expires_at, 42);
    }
    published.publish(std::nullopt);
    EXPECT_EQ(published.read(), std::nullopt);
    // Too long to hold: readers take their slow path.
    published.publish(TokenCopy { std::string(PublishedToken::capacity + 1, 'e'), 1 });
    EXPECT_EQ(published.read(), std::nullopt);
}

// Readers racing a writer see one whole publish or another, never a mix of two.
TEST(PublishedToken, ReadersNeverSeeHalfAPublish)
{
    PublishedToken published;
    // Length, letter and expiry all differ between the versions, so a mix of two matches none of
    // them.
    std::vector<TokenCopy> const versions {
        { std::string(40, 'x'), 1 },
        { std::string(100, 'y'), 2 },
        { std::string(3, 'z'), 3 },
    };
    published.publish(versions[0]);
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto read = published.read();
                bool whole = false;
                // Text and expiry must match the same version; a token paired with another's
                // expiry counts as torn.
                for (auto const& version : versions)
                    whole = whole || (read && read->access_token == version.access_token && read->expires_at == version.expires_at);
                if (!whole && read)
                    ++torn;
            }
        });
    }
    // Only this thread publishes while the readers run, as publish needs its callers serialised.
    for (int round = 0; round < 20'000; ++round)
        published.publish(versions[size_t(round) % versions.size()]);
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}
}
