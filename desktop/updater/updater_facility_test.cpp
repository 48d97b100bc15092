/*
 * Checks the pieces the updater builds on without running its phases: the release JSON parser on
 * literal text, a signed package download against a local development service, and the byte buffer
 * by itself. The download test signs its package with a key pair made on the spot and moves the
 * size limit around the package's length. Failures come back as results whose texts are compared,
 * since such texts end up in the `failed` status.
 */
#include "desktop/updater/updater_facility.h"

#include <gtest/gtest.h>

#include "devservice/dev_service_fixture.h"
#include "tests/support/update_test_support.h"

namespace drive {
namespace {

TEST(UpdaterFacility, ReadsTheReleaseFromPlatformsOrTheTopLevel)
{
    // The address and signature come from the entry that the second argument names; the empty
    // windows-x86_64 entry beside it does not spoil the result.
    auto nested = read_release(R"({"version":"1.2.4","notes":"n","installMode":"passive",)"
                               R"("platforms":{"linux-x86_64":{"url":"https://a/p","signature":"s"},"windows-x86_64":{}}})",
        "linux-x86_64");
    ASSERT_TRUE(nested) << nested.error().to_string();
    EXPECT_EQ(nested->version, "1.2.4");
    EXPECT_EQ(nested->notes, "n");
    EXPECT_EQ(nested->package_url, "https://a/p");
    EXPECT_EQ(nested->signature, "s");
    EXPECT_EQ(nested->manifest["installMode"], "passive"); // kept as data

    // Without `platforms` the address and signature are read from the top level, and a `pub_date`
    // with a +01:00 offset is accepted.
    auto flat = read_release(R"({"version":"1.2.4","url":"https://a/q","signature":"t","pub_date":"2024-03-01T12:00:00+01:00"})", "linux-x86_64");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->package_url, "https://a/q");

    struct Case {
        char const* body;
        char const* message;
    };
    Case const cases[] = {
        { "not json", "the release JSON cannot be read: " },
        { "[1]", "the release JSON is not an object" },
        { R"({"url":"u","signature":"s"})", "the release JSON has no `version`" },
        { R"({"version":1,"url":"u","signature":"s"})", "the release JSON's `version` is not a string" },
        { R"({"version":"1.0.0","signature":"s"})", "the release JSON has no `url`" },
        { R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", "the release JSON has no `signature` for linux-x86_64" },
        { R"({"version":"1.0.0","platforms":[]})", "the release JSON's `platforms` is not an object" },
        { R"({"version":"1.0.0","notes":3,"url":"u","signature":"s"})", "the release JSON's `notes` is not a string" },
    };
    for (auto const& item : cases) {
        auto release = read_release(item.body, "linux-x86_64");
        ASSERT_FALSE(release) << item.body;
        // Only the start is compared, because the text for unreadable JSON goes on after its colon
        // with a detail that is not fixed here.
        EXPECT_TRUE(release.error().message().starts_with(item.message)) << item.body << ": " << release.error().message();
    }
}

TEST(UpdaterFacility, APackageLargerThanItsLimitIsNotRead)
{
    auto service = dev::DevServiceFixture::start();
    ASSERT_TRUE(service);
    test::MinisignKeys keys;
    // The same 10000 bytes meet a limit of 9999 and then one of 10000, so the limit is shown to be
    // inclusive.
    std::string bytes(10000, 'p');
    ASSERT_TRUE((*service)->put_package("p", bytes));
    UpdaterFacility::Builder builder;
    builder.public_key(keys.update_key()).max_package_bytes(9999);
    auto facility = std::move(builder).build();
    ASSERT_TRUE(facility);
    // The signature matches the bytes, which leaves the size as the reason for the refusal.
    UpdateRelease release { Json::object(), "1.0.0", "", (*service)->package_url("p"), test::base64(keys.sign(bytes)) };
    auto refused = facility->download(release);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the answer is larger than 9999 bytes");

    UpdaterFacility::Builder roomy;
    roomy.public_key(keys.update_key()).max_package_bytes(10000);
    auto downloaded = std::move(roomy).build()->download(release);
    ASSERT_TRUE(downloaded) << downloaded.error().to_string();
    EXPECT_EQ(downloaded->view(), bytes);

    UpdaterFacility::Builder bad_key;
    bad_key.public_key("not a key");
    EXPECT_FALSE(std::move(bad_key).build());
}

TEST(PackageBytes, GrowsWithoutLosingBytes)
{
    PackageBytes bytes;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        // Lengths climb from 1 to 997 and start over, 995027 bytes in total, so appends of many
        // sizes meet the buffer at many fill levels.
        std::string piece(size_t(1 + i % 997), char('a' + i % 26));
        ASSERT_TRUE(bytes.append(piece));
        expected += piece;
    }
    EXPECT_EQ(bytes.view(), expected);
    PackageBytes moved = std::move(bytes);
    EXPECT_EQ(moved.view(), expected);
    // A moved-from buffer must report zero bytes, not the length it gave away.
    EXPECT_EQ(bytes.size(), 0u);
}

}
}
