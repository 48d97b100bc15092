/*
 * Tests the deep links from the parser up to the page. Tables of link texts check the parser's
 * result and its order of refusals, a DeepLinks object on its own checks duplicates and trimming,
 * and a fake host that records its calls checks what setup and later launches cause, and in which
 * order.
 */
#include "desktop/shell/deep_links.h"

#include <gtest/gtest.h>

#include "tests/support/fake_host.h"

namespace drive {
namespace {

using Reason = DeepLinkError::Reason;

// Contains hexadecimal letters, so the upper-case variant in the table really tests the lowering.
constexpr char const* org = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";
constexpr char const* chk = "11111111-2222-3333-4444-555555555555";

std::string link(std::string const& query, std::string const& target = "billing")
{
    return "tarvik-drive://" + target + "?" + query;
}

std::string both() { return std::string("organization=") + org + "&checkout=" + chk; }

TEST(ParseDeepLink, Table)
{
    struct Case {
        std::string text;
        std::variant<DeepLink, DeepLinkError> expected;
    };
    std::string const upper_org = "0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B";
    // Whole results are compared, the reported key included. "%2D" is not decoded, so that
    // identifier has 38 characters and fails on its length. "&=x" is not an empty piece but one
    // with an empty key, hence Parameter(""). "Organization" is refused as an unknown key before
    // the missing keys are looked at.
    std::vector<Case> cases = {
        { link(both()), DeepLink { org, chk, false } },
        { link(both() + "&canceled=1"), DeepLink { org, chk, true } },
        { link(both(), "billing///"), DeepLink { org, chk, false } },
        { link("organization=" + upper_org + "&checkout=" + chk), DeepLink { org, chk, false } },
        { link("&&" + both() + "&"), DeepLink { org, chk, false } }, // empty pieces are skipped
        { "tarvik-drive://billing", DeepLinkError { Reason::Missing, "organization" } },
        { link(std::string("checkout=") + chk), DeepLinkError { Reason::Missing, "organization" } },
        { link(std::string("organization=") + org), DeepLinkError { Reason::Missing, "checkout" } },
        { link(both(), "billing/x"), DeepLinkError { Reason::Target, "" } },
        { link(both(), "billingx"), DeepLinkError { Reason::Target, "" } },
        { link(both(), ""), DeepLinkError { Reason::Target, "" } },
        { link(both(), "Billing"), DeepLinkError { Reason::Target, "" } },
        { "TARVIK-DRIVE://billing?" + both(), DeepLinkError { Reason::Scheme, "" } },
        { "https://billing?" + both(), DeepLinkError { Reason::Scheme, "" } },
        { link(both() + "&canceled=0"), DeepLinkError { Reason::Parameter, "canceled" } },
        { link(both() + "&canceled"), DeepLinkError { Reason::Parameter, "canceled" } },
        { link(both() + "&canceled=1&canceled=1"), DeepLinkError { Reason::Parameter, "canceled" } },
        { link(both() + "&organization=" + org), DeepLinkError { Reason::Parameter, "organization" } },
        { link("organization=0190a0b1c2d37e4f8a9b0c1d2e3f4a5b&checkout=" + std::string(chk)), DeepLinkError { Reason::Parameter, "organization" } },
        { link("organization={" + std::string(org) + "}"), DeepLinkError { Reason::Parameter, "organization" } },
        { link("organization=" + std::string(org) + "&checkout=1111111g-2222-3333-4444-555555555555"), DeepLinkError { Reason::Parameter, "checkout" } },
        { link("organization=" + std::string(org) + "&checkout=11111111%2D2222-3333-4444-555555555555"), DeepLinkError { Reason::Parameter, "checkout" } },
        { link(both() + "&=x"), DeepLinkError { Reason::Parameter, "" } },
        { link(both() + "&utm=1"), DeepLinkError { Reason::Parameter, "utm" } },
        { link("Organization=" + std::string(org)), DeepLinkError { Reason::Parameter, "Organization" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_deep_link(c.text), c.expected) << c.text;
}

TEST(ParseDeepLink, LengthLimitComesFirst)
{
    std::string base = link(both() + "&x=");
    // Filled up to exactly 512 bytes behind an unknown key: the error about "x" proves that the
    // length check let the text through.
    std::string at_limit = base + std::string(512 - base.size(), 'y');
    ASSERT_EQ(at_limit.size(), 512u);
    EXPECT_EQ(parse_deep_link(at_limit), (std::variant<DeepLink, DeepLinkError>(DeepLinkError { Reason::Parameter, "x" })));
    // One byte more and the length is reported instead, though the key is still wrong; the next
    // case shows the same ahead of a wrong scheme.
    EXPECT_EQ(parse_deep_link(at_limit + "y"), (std::variant<DeepLink, DeepLinkError>(DeepLinkError { Reason::TooLong, "" })));
    EXPECT_EQ(parse_deep_link("http://" + std::string(600, 'a')), (std::variant<DeepLink, DeepLinkError>(DeepLinkError { Reason::TooLong, "" })));
}

TEST(DeepLinkError, WrittenFormEscapesControlCharacters)
{
    EXPECT_EQ((DeepLinkError { Reason::TooLong, "" }).to_string(), "TooLong");
    EXPECT_EQ((DeepLinkError { Reason::Missing, "organization" }).to_string(), "Missing(\"organization\")");
    // Only the escape character of the sequence is rewritten; "[2J" stays, as it is plain text
    // without it. U+0085 takes two bytes in UTF-8 and must come out as one escape.
    EXPECT_EQ((DeepLinkError { Reason::Parameter, "a\x1b[2J\"\\\n\u0085" }).to_string(), "Parameter(\"a\\u{1b}[2J\\\"\\\\\\n\\u{85}\")");
}

TEST(DeepLinks, AcceptDropsDuplicatesKeepsTheNewestEightAndWarnsOnRefusals)
{
    std::vector<std::string> warnings;
    DeepLinks links([&](std::string const& line) { warnings.push_back(line); });
    // The first text is appended, the second equals it and is dropped without a warning, the third
    // differs in `canceled`, and the fourth is refused: two appended, one warning.
    EXPECT_EQ(links.accept({ link(both()), link(both()), link(both() + "&canceled=1"), link("organization=x") }), 2u);
    EXPECT_EQ(warnings, std::vector<std::string> { "deep link ignored: Parameter(\"organization\")" });
    EXPECT_EQ(links.accept({ link(both()) }), 0u); // still waiting

    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back(link(std::string("organization=") + org + "&checkout=00000000-0000-0000-0000-00000000000" + std::to_string(i)));
    // Two links wait already, so these make 11. The oldest three go, namely the two earlier ones
    // and the checkout ending in 0, which leaves 1 to 8.
    EXPECT_EQ(links.accept(nine), 9u);
    auto taken = links.take();
    ASSERT_EQ(taken.size(), 8u);
    EXPECT_EQ(taken.front().checkout_id, "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(taken.back().checkout_id, "00000000-0000-0000-0000-000000000008");
    EXPECT_TRUE(links.take().empty());
}

TEST(DeepLinks, SetupTakesStartLinksAndLaterLaunchesShowTheWindowAndNotifyThePage)
{
    test::FakeHost host;
    // Registered before setup, which looks DeepLinks up in the host's states; the empty callback
    // keeps refusals out of the test's output.
    host.states().manage(std::make_shared<DeepLinks>([](std::string const&) { }));
    host.set_start_links({ link(both()) });
    ASSERT_TRUE(setup_deep_links(host).has_value());
    // The event comes last, after the window is shown, and only then could the page ask for the
    // links.
    EXPECT_EQ(host.take_calls(), (std::vector<std::string> { "scheme register", "start links", "window unminimize", "window show",
                                     "window focus", "emit deep-link://received null" }));

    // A second launch with only refused or known links changes nothing visible.
    host.second_launch({}, "/");
    // The first link still waits because the page has not taken it, and the second has an unknown
    // key, so accept returns 0 and neither window nor event follows.
    host.offer_links({ "/usr/bin/tarvik-drive", link(both()), "tarvik-drive://billing?x=1" });
    EXPECT_EQ(host.take_calls(), std::vector<std::string> { "offer links 2" });

    // parse_deep_link refuses a scheme in capitals, so this link can only be accepted if the host
    // passes it on with the scheme in lower case. Once its identifier is lowered, it differs from
    // the waiting link in `canceled` alone, which is enough to make it new.
    host.offer_links({ "/usr/bin/tarvik-drive", "--hidden", "TARVIK-Drive://billing//?organization=0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B&checkout=" + std::string(chk) + "&canceled=1" });
    EXPECT_EQ(host.calls_starting("emit").size(), 1u);
    // Both links come in order of arrival, and the second call shows that the first one emptied
    // the list.
    EXPECT_EQ(deep_link_take(host), std::string("[{\"kind\":\"checkoutReturn\",\"organizationId\":\"") + org + "\",\"checkoutId\":\"" + chk
            + "\",\"canceled\":false},{\"kind\":\"checkoutReturn\",\"organizationId\":\"" + org + "\",\"checkoutId\":\"" + chk + "\",\"canceled\":true}]");
    EXPECT_EQ(deep_link_take(host), "[]");
}

TEST(DeepLinks, SetupReturnsTheFacilitysErrors)
{
    // These are the two host steps of setup that can fail; a fresh host for each keeps one failure
    // from hiding the other.
    for (auto const* operation : { "scheme.register", "start-links" }) {
        test::FakeHost host;
        host.states().manage(std::make_shared<DeepLinks>());
        host.set_failure(operation, "no");
        auto result = setup_deep_links(host);
        ASSERT_FALSE(result.has_value()) << operation;
        EXPECT_EQ(result.error().message(), "no");
    }
}

}
}
