/*
 * Checks that each accepted spelling parses to one canonical text, that near misses are refused
 * with the input quoted in full, and that ids compare as unsigned bytes. The last test makes ids
 * on several threads at once and looks for order, uniqueness and the version and variant bits.
 */
#include "core/util/uuid.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace drive {

TEST(Uuid, ReadsEveryStandardForm)
{
    std::string const expected = "0190f2c4-9b1e-7a3d-8c4f-1234567890ab";
    char const* forms[] = {
        "0190f2c4-9b1e-7a3d-8c4f-1234567890ab",
        "0190F2C4-9B1E-7A3D-8C4F-1234567890AB",
        "0190f2c49b1e7a3d8c4f1234567890ab",
        "{0190f2c4-9b1e-7a3d-8c4f-1234567890ab}",
        "urn:uuid:0190f2c4-9b1e-7a3d-8c4f-1234567890ab",
        "URN:UUID:0190F2C4-9B1E-7A3D-8C4F-1234567890AB",
    };
    for (auto const* form : forms)
        EXPECT_EQ(parse_id(form).value().to_string(), expected) << form;
}

TEST(Uuid, RefusesOtherTextWithTheWholeText)
{
    // Near misses in length, hyphen position, digits and wrapping. The fourth has the right 36
    // characters but its first hyphen is one place late, and braces or the urn prefix are not
    // accepted around bare digits.
    char const* refused[] = {
        "",
        "0190f2c4-9b1e-7a3d-8c4f-1234567890a",
        "0190f2c4-9b1e-7a3d-8c4f-1234567890abc",
        "0190f2c49-b1e-7a3d-8c4f-1234567890ab",
        "0190f2c4-9b1e-7a3d-8c4f-1234567890ag",
        "{0190f2c49b1e7a3d8c4f1234567890ab}",
        "{0190f2c4-9b1e-7a3d-8c4f-1234567890ab",
        "urn:uuid:0190f2c49b1e7a3d8c4f1234567890ab",
        " 0190f2c4-9b1e-7a3d-8c4f-1234567890ab",
    };
    for (auto const* text : refused) {
        auto result = parse_id(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().to_string(), std::string("invalid id: ") + text);
    }
}

TEST(Uuid, OrdersByUnsignedBytes)
{
    // First bytes 7f and 80 are 127 and 128; read as signed, 80 would be -128 and the order would
    // flip.
    auto low = parse_id("7fffffff-0000-0000-0000-000000000000").value();
    auto high = parse_id("80000000-0000-0000-0000-000000000000").value();
    EXPECT_LT(low, high);
}

TEST(Uuid, NewIdsAreVersionSevenAndStrictlyIncreasingAcrossThreads)
{
    constexpr int threads = 8;
    constexpr int per_thread = 20000;
    std::vector<std::vector<Uuid>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&made, t] {
            // Each thread fills only its own vector, and `made` is not resized meanwhile, so no
            // lock is needed.
            made[size_t(t)].reserve(per_thread);
            for (int i = 0; i < per_thread; ++i)
                made[size_t(t)].push_back(new_id());
        });
    }
    for (auto& worker : workers)
        worker.join();

    std::vector<Uuid> all;
    for (auto const& ids : made) {
        // Each thread sees its own ids strictly increasing.
        for (size_t i = 1; i < ids.size(); ++i)
            ASSERT_LT(ids[i - 1], ids[i]);
        all.insert(all.end(), ids.begin(), ids.end());
    }
    // Sorting puts equal ids side by side, so one pass over the 160000 ids finds a duplicate from
    // any two threads.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (auto const& id : all) {
        ASSERT_EQ(id.bytes[6] >> 4, 7);
        // The variant is the top two bits, binary 10, hence 2.
        ASSERT_EQ(id.bytes[8] >> 6, 2);
    }
}

}
