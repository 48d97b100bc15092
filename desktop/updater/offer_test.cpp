/*
 * Pins the install decision, the version order, the check address and the reading of the manifest,
 * mostly with tables of inputs and expected results. Version parsing and comparison are tested
 * here too, because the install rule rests on them. Each table row carries or prints its own
 * input, so a failure names the case that broke.
 */
#include "desktop/updater/offer.h"

#include <gtest/gtest.h>

#include "desktop/updater/semantic_version.h"

namespace drive {
namespace {

// Passes the address rule, so rows using it reach the version and channel rules.
constexpr char const* good_url = "https://updates.example.com/p.tar.zst";

// One row of the decision table. An empty `expected` means the offer is to be installed; `name`
// appears just in the failure text.
struct OfferCase {
    char const* name;
    char const* running;
    Offer offer;
    char const* url;
    Channel channel;
    std::optional<OfferRejection> expected;
};

TEST(Offer, TheRuleDecidesInItsOrder)
{
    // Notes stay empty and `required` false because should_install_offer reads neither.
    auto offer = [](char const* version, bool rollback = false, std::optional<Channel> channel = std::nullopt) {
        return Offer { version, "", false, rollback, channel };
    };
    // Rows with two faults fix the order of the rules: "v9" at a refused address must give
    // Insecure, and the beta offer with version "x" must give BadVersion rather than WrongChannel.
    // "1.2.3+01" beats "1.2.3+1" because equal build numbers are ordered by their number of
    // digits.
    OfferCase const cases[] = {
        { "newer", "1.2.3", offer("1.2.4"), good_url, Channel::Stable, std::nullopt },
        { "newer rollback", "1.2.3", offer("1.2.4", true), good_url, Channel::Stable, OfferRejection::NotNewer },
        { "older rollback", "1.2.3", offer("1.2.2", true), good_url, Channel::Stable, std::nullopt },
        { "older", "1.2.3", offer("1.2.2"), good_url, Channel::Stable, OfferRejection::NotNewer },
        { "equal", "1.2.3", offer("1.2.3"), good_url, Channel::Stable, OfferRejection::NotNewer },
        { "equal rollback", "1.2.3", offer("1.2.3", true), good_url, Channel::Stable, OfferRejection::NotNewer },
        { "pre-release is older", "1.2.3", offer("1.2.3-beta.1"), good_url, Channel::Stable, OfferRejection::NotNewer },
        { "pre-release rollback", "1.2.3", offer("1.2.3-beta.1", true), good_url, Channel::Stable, std::nullopt },
        { "build metadata counts", "1.2.3", offer("1.2.3+2"), good_url, Channel::Stable, std::nullopt },
        { "more digits is newer", "1.2.3+1", offer("1.2.3+01"), good_url, Channel::Stable, std::nullopt },
        { "leading v", "1.2.3", offer("v1.2.4"), good_url, Channel::Stable, OfferRejection::BadVersion },
        { "two parts", "1.2.3", offer("1.2"), good_url, Channel::Stable, OfferRejection::BadVersion },
        { "bad running version", "1.2", offer("1.2.4"), good_url, Channel::Stable, OfferRejection::BadVersion },
        { "beta to stable", "1.2.3", offer("1.2.4", false, Channel::Beta), good_url, Channel::Stable, OfferRejection::WrongChannel },
        { "beta to beta", "1.2.3", offer("1.2.4", false, Channel::Beta), good_url, Channel::Beta, std::nullopt },
        { "stable to beta", "1.2.3", offer("1.2.4", false, Channel::Stable), good_url, Channel::Beta, std::nullopt },
        { "no channel to stable", "1.2.3", offer("1.2.4"), good_url, Channel::Stable, std::nullopt },
        { "beta with a bad version", "1.2.3", offer("x", false, Channel::Beta), good_url, Channel::Stable, OfferRejection::BadVersion },
        { "insecure before version", "1.2.3", offer("v9"), "http://example.com/p.tar.zst", Channel::Stable, OfferRejection::Insecure },
        { "insecure newer", "1.2.3", offer("1.2.4"), "http://example.com/p.tar.zst", Channel::Stable, OfferRejection::Insecure },
        { "loopback http", "1.2.3", offer("1.2.4"), "http://127.0.0.1:9/p", Channel::Stable, std::nullopt },
        { "ftp", "1.2.3", offer("1.2.4"), "ftp://example.com/p", Channel::Stable, OfferRejection::Insecure },
    };
    for (auto const& item : cases) {
        auto result = should_install_offer(item.running, item.offer, item.url, item.channel);
        EXPECT_EQ(result, item.expected) << item.name << ": " << (result ? rejection_name(*result) : "install");
    }
}

// Compared with literal text, so renaming an enumerator and its text together still fails here.
TEST(Offer, RejectionNamesAreTheTextForms)
{
    EXPECT_EQ(rejection_name(OfferRejection::Insecure), "Insecure");
    EXPECT_EQ(rejection_name(OfferRejection::BadVersion), "BadVersion");
    EXPECT_EQ(rejection_name(OfferRejection::NotNewer), "NotNewer");
    EXPECT_EQ(rejection_name(OfferRejection::WrongChannel), "WrongChannel");
}

// A new version must be inserted at its exact place, since neighbours are compared. The list
// covers numbers before words ("alpha.1", "alpha.beta"), numbers by value ("beta.2", "beta.11"), a
// release after its pre-releases, and build metadata after the plain release. The last entry holds
// the largest 64-bit number.
TEST(Offer, VersionOrder)
{
    // Each version is less than the next one.
    char const* ordered[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+2.0", "1.0.0+a", "1.0.0+ab",
        "1.0.1", "1.1.0", "2.0.0", "18446744073709551615.0.0" };
    // Stops one short of the end because the body reads i + 1. Both directions are checked, so a
    // comparison that is right one way round but not the other fails.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto left = parse_semantic_version(ordered[i]);
        auto right = parse_semantic_version(ordered[i + 1]);
        ASSERT_TRUE(left && right) << ordered[i] << " / " << ordered[i + 1];
        EXPECT_TRUE(compare_versions(*left, *right) < 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(compare_versions(*right, *left) > 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // The last number is one above the 64-bit maximum and must fail rather than wrap. "1.-2.3" is
    // cut at its dash, which leaves "1." without a second number. "1.2.3-01" fails for its leading
    // zero, though build metadata may have one.
    for (char const* bad : { "", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-",
             "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "18446744073709551616.0.0", "1.-2.3" })
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    // A lone zero is a valid pre-release number, a hyphen may stand inside an identifier, and
    // "001" is accepted because it belongs to the build metadata.
    EXPECT_TRUE(parse_semantic_version("1.2.3-0.beta-x+001.exp"));
}

TEST(Offer, CheckUrl)
{
    // Covers three trailing slashes, a plus sign in the version and a space in the id. The plus
    // must become "%2B", because a bare "+" in a form-encoded query reads as a space.
    auto url = update_check_url("https://h///", "linux-x86_64", "1.2.3+4", Channel::Stable, "id 1");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "https://h/v1/desktop/update?platform=linux-x86_64&version=1.2.3%2B4&channel=stable&install=id+1");
    auto beta = update_check_url("http://localhost:8787", "linux-x86_64", "1.0.0", Channel::Beta, "x");
    ASSERT_TRUE(beta);
    EXPECT_EQ(*beta, "http://localhost:8787/v1/desktop/update?platform=linux-x86_64&version=1.0.0&channel=beta&install=x");

    struct BaseCase {
        char const* base;
        bool allowed;
    };
    BaseCase const bases[] = {
        { "http://localhost", true },
        { "http://127.0.0.1:1234/api/", true },
        { "http://[::1]:8080", true },
        { "HTTP://LOCALHOST", true },
        { "https://10.1.1.1", true },
        { "http://10.1.1.1", false },
        { "http://127.0.0.2", false },
        { "http://localhost.example.com", false },
        { "ftp://localhost", false },
        { "not a url", false },
        { "", false },
        { "http://", false },
    };
    for (auto const& item : bases) {
        auto result = update_check_url(item.base, "linux-x86_64", "1.0.0", Channel::Stable, "x");
        EXPECT_EQ(result.has_value(), item.allowed) << item.base;
        if (!result)
            EXPECT_EQ(result.error(), OfferRejection::Insecure);
    }
    // Built by hand to reach the rule directly: a parsed IPv6 host keeps its brackets, so the bare
    // form would not come from parse_absolute_url.
    EXPECT_TRUE(is_allowed_download_url(ParsedUrl { "http", "::1" }));
    EXPECT_FALSE(is_allowed_download_url(ParsedUrl { "http", "" }));
}

TEST(Offer, ReadingTheManifest)
{
    // The parse result is dereferenced unchecked, so texts given to this helper must be valid
    // JSON; what they test is the shape of the manifest.
    auto read = [](char const* text) { return read_offer(*parse_json(text)); };
    // read_offer does not look at "platforms", so keys it does not know cause no failure.
    auto minimal = read(R"({"version":"1.2.4","platforms":{}})");
    ASSERT_TRUE(minimal) << minimal.error().to_string();
    EXPECT_EQ(minimal->version, "1.2.4");
    EXPECT_EQ(minimal->notes, "");
    EXPECT_FALSE(minimal->required);
    EXPECT_FALSE(minimal->rollback);
    EXPECT_FALSE(minimal->channel);

    auto full = read(R"({"version":"2.0.0","notes":"n","required":true,"rollback":true,"channel":"beta"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->notes, "n");
    EXPECT_TRUE(full->required);
    EXPECT_TRUE(full->rollback);
    EXPECT_EQ(full->channel, Channel::Beta);
    EXPECT_FALSE(read(R"({"version":"2.0.0","channel":null})")->channel);

    // Covers a missing version, wrong types, nulls where null is not accepted, and a manifest that
    // is an array. "Beta" fails because channel names are matched with their case.
    for (char const* bad : { R"({"notes":"n"})", R"({"version":null})", R"({"version":"1.0.0","notes":null})",
             R"({"version":"1.0.0","required":1})", R"({"version":"1.0.0","rollback":null})",
             R"({"version":"1.0.0","channel":"Beta"})", R"({"version":"1.0.0","channel":1})", "[]" }) {
        auto result = read(bad);
        // Must stop the test here, since the lines below read error(), which a successful result
        // does not have.
        ASSERT_FALSE(result) << bad;
        EXPECT_TRUE(result.error().is(CoreError::Kind::Serialization)) << bad;
        EXPECT_FALSE(result.error().message().empty());
    }
}

}
}
