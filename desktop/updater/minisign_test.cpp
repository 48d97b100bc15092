/*
 * Runs key decoding, signature decoding and verification as one chain, for signatures that must
 * pass and for inputs that must be refused. The tests share two MinisignKeys objects, created once
 * for the suite: one signs and supplies the update key, the other stands for a foreign signer.
 * Most expectations go through check(), while the tests of malformed input call the decoders
 * directly.
 */
#include "desktop/updater/minisign.h"

#include <gtest/gtest.h>

#include "tests/support/update_test_support.h"

namespace drive {
namespace {

using test::base64;
using test::MinisignKeys;

class Minisign : public ::testing::Test {
protected:
    // Created once for the whole suite and freed in TearDownTestSuite, so a test must not replace
    // or delete either object while others may still run.
    static void SetUpTestSuite()
    {
        keys = new MinisignKeys();
        other = new MinisignKeys();
    }
    static void TearDownTestSuite()
    {
        delete keys;
        delete other;
        keys = other = nullptr;
    }
    static MinisignKeys* keys;
    static MinisignKeys* other;
};

MinisignKeys* Minisign::keys = nullptr;
MinisignKeys* Minisign::other = nullptr;

// TRY returns the first error, so a false result can come from either decoder or from the
// verification. Tests that care which step refused must look at the message.
Result<void> check(std::string const& key, std::string const& signature, std::string_view message)
{
    auto public_key = TRY(decode_update_key(key));
    auto decoded = TRY(decode_minisign_signature(signature));
    return verify_minisign(public_key, decoded, message);
}

TEST_F(Minisign, SignaturesOfTheMinisignToolVerify)
{
    std::string message = "the package bytes\n";
    auto key = keys->update_key();
    EXPECT_EQ(key.size(), 152u);
    auto prehashed = keys->sign(message);
    auto legacy = keys->sign(message, true);
    for (auto const& signature : { prehashed, legacy }) {
        // As the manifest carries it (base64 of the file) and as the file's text.
        EXPECT_TRUE(check(key, base64(signature), message));
        EXPECT_TRUE(check(key, signature, message));
        EXPECT_TRUE(check("  " + key + "\n", base64(signature), message));
    }
    EXPECT_TRUE(decode_minisign_signature(prehashed)->prehashed);
    EXPECT_FALSE(decode_minisign_signature(legacy)->prehashed);
    // An empty package is still a valid message: the signature covers zero bytes.
    EXPECT_TRUE(check(key, keys->sign(""), ""));
}

TEST_F(Minisign, EveryTamperingIsRefused)
{
    std::string message(100000, 'p');
    auto key = keys->update_key();
    auto signature = keys->sign(message);

    std::string changed = message;
    // Changing one byte keeps the length the same, so this refusal has to come from the signature
    // itself; the append below covers a changed length.
    changed[54321] = 'q';
    auto tampered = check(key, signature, changed);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message(), "the package's signature does not verify with the update key");
    EXPECT_FALSE(check(key, keys->sign(message, true), changed));
    EXPECT_FALSE(check(key, signature, message + "x"));

    // Another key: refused by its key id before any arithmetic.
    auto foreign = check(key, other->sign(message), message);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("signed with key"), std::string::npos) << foreign.error().message();

    // A trusted comment changed after signing breaks the global signature.
    std::string comment_changed = signature;
    // The leading newline keeps the search from stopping inside "untrusted comment: " on the first
    // line. The searched text is 18 characters long, so `at` is the first character of the
    // comment.
    auto at = comment_changed.find("\ntrusted comment: ") + 18;
    comment_changed.insert(at, "x");
    auto global = check(key, comment_changed, message);
    ASSERT_FALSE(global);
    EXPECT_EQ(global.error().message(), "the signature's trusted comment does not verify with the update key");

    // An algorithm other than Ed/ED.
    auto lines = signature;
    auto second = lines.find('\n') + 1;
    auto raw = std::string(lines.substr(second, lines.find('\n', second) - second));
    // The second line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
    // signature.
    std::string bytes(74, '\0');
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), raw.data(), raw.size(), nullptr,
                  &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    // Alters just the second algorithm letter; key id, signature and the other lines stay as
    // signed, so the decoder has to refuse the algorithm.
    bytes[1] = 'X';
    lines.replace(second, raw.size(), base64(bytes));
    EXPECT_FALSE(decode_minisign_signature(lines));
}

TEST_F(Minisign, MalformedKeysAndSignaturesFailWithATextOfTheirOwn)
{
    for (std::string bad : std::vector<std::string> { "", "not base64!", base64("untrusted comment: x\n"), base64("one line only"),
             base64("untrusted comment: x\nRWQ=\n"), keys->update_key().substr(0, 100) }) {
        auto decoded = decode_update_key(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_TRUE(decoded.error().is(CoreError::Kind::InvalidValue));
    }
    // In the last text all four lines are there, but "AAAA" decodes to three bytes, too few for
    // either signature line.
    for (std::string bad : std::vector<std::string> { "", "untrusted comment: x\n", base64("garbage"), "untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n" })
        EXPECT_FALSE(decode_minisign_signature(bad)) << bad;
}

}
}
