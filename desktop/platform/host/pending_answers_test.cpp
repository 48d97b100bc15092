#include "desktop/platform/host/pending_answers.h"

#include <set>

#include <gtest/gtest.h>

namespace drive {
namespace {

std::string bytes_of(GBytes* bytes)
{
    gsize size = 0;
    auto const* data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

TEST(PendingAnswersTest, AnAnswerIsTakenOnceWithoutACopy)
{
    PendingAnswers answers;
    std::string every_value;
    for (int value = 0; value < 256; ++value)
        every_value += static_cast<char>(value);
    std::string large(3 << 20, 'x');
    char const* large_data = large.data();

    auto small_token = answers.put(every_value);
    auto large_token = answers.put(std::move(large));
    auto empty_token = answers.put("");
    EXPECT_EQ(answers.size(), 3u);

    auto small = answers.take(small_token);
    ASSERT_TRUE(small);
    EXPECT_EQ(bytes_of(small.get()), every_value);
    auto again = answers.take(small_token);
    EXPECT_FALSE(again) << "a token served twice";

    auto taken = answers.take(large_token);
    ASSERT_TRUE(taken);
    EXPECT_EQ(g_bytes_get_data(taken.get(), nullptr), static_cast<void const*>(large_data)) << "the answer was copied";
    EXPECT_EQ(g_bytes_get_size(taken.get()), size_t(3) << 20);

    auto empty = answers.take(empty_token);
    ASSERT_TRUE(empty);
    EXPECT_EQ(g_bytes_get_size(empty.get()), 0u);
    EXPECT_EQ(answers.size(), 0u);
}

TEST(PendingAnswersTest, TokensAreUnguessableAndOthersFindNothing)
{
    PendingAnswers answers;
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i) {
        auto token = answers.put("a");
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 100u);
    auto token = *tokens.begin();
    for (std::string wrong : { std::string(), token.substr(1), token + "0", std::string(32, '0'), std::string("../") + token }) {
        EXPECT_FALSE(answers.take(wrong)) << wrong;
    }
    // Upper case names another token: only the exact text opens the answer.
    std::string upper = token;
    for (char& c : upper)
        c = static_cast<char>(g_ascii_toupper(c));
    if (upper != token) {
        EXPECT_FALSE(answers.take(upper));
    }
    answers.clear();
    EXPECT_EQ(answers.size(), 0u);
    EXPECT_FALSE(answers.take(token));
}

TEST(PendingAnswersTest, AnAnswerNotTakenInTimeIsDropped)
{
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        PendingAnswers answers(std::chrono::milliseconds(0));
        auto token = answers.put("kept for nobody");
        // Waits on the timer itself, not on a clock of the test's own.
        while (answers.size() != 0)
            g_main_context_iteration(context, TRUE);
        EXPECT_FALSE(answers.take(token));
        // A taken answer's timer is gone with it: nothing fires later on a freed entry.
        auto taken = answers.put("taken");
        EXPECT_TRUE(answers.take(taken));
        while (g_main_context_iteration(context, FALSE)) { }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}
}
