/*
 * Exercises the store of pending answers directly, without a page or a window. The tests put
 * strings, take them back part by part, and check the contents, the order of parts, the token
 * format and that finished, cleared or expired answers are gone. Only the expiry test runs a GLib
 * main loop; in the others no timer gets a chance to fire, so entries leave through take, clear or
 * the destructor.
 */
#include "desktop/platform/host/pending_answers.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace drive {
namespace {

std::string bytes_of(GBytes* bytes)
{
    gsize size = 0;
    auto const* data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

TEST(PendingAnswersTest, AnAnswerIsTakenOncePartByPartWithoutACopy)
{
    PendingAnswers answers;
    std::string every_value;
    // All 256 byte values, the zero byte among them, show that the length is carried along and
    // nothing stops at a terminator.
    for (int value = 0; value < 256; ++value)
        every_value += static_cast<char>(value);
    size_t const part = answers.part_size();
    // Three parts: two full ones and a rest of 3 bytes. The 'y' is the first byte of the second
    // part, so an offset wrong by one would show.
    std::string large(2 * part + 3, 'x');
    large[part] = 'y';
    // Noted before the move: a string this long hands its buffer over when moved, so finding the
    // same address in the parts later proves that no copy was made.
    char const* large_data = large.data();

    auto small_token = answers.put(every_value);
    auto large_token = answers.put(std::move(large));
    auto empty_token = answers.put("");
    EXPECT_EQ(answers.size(), 3u);

    auto small = answers.take(small_token, 0);
    ASSERT_TRUE(small);
    EXPECT_EQ(bytes_of(small.get()), every_value);
    // The 256 bytes fit in one part, so the first take was also the last and removed the entry; no
    // part number finds it now.
    EXPECT_FALSE(answers.take(small_token, 0)) << "a token served twice";
    EXPECT_FALSE(answers.take(small_token, 1));

    // Parts come in order, once each, and point into the string put.
    EXPECT_FALSE(answers.take(large_token, 1)) << "a part served before the one ahead of it";
    // The refused ask for part 1 must leave the entry as it was, with part 0 still next.
    auto first = answers.take(large_token, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(g_bytes_get_data(first.get(), nullptr), static_cast<void const*>(large_data)) << "the answer was copied";
    EXPECT_EQ(g_bytes_get_size(first.get()), part);
    EXPECT_FALSE(answers.take(large_token, 0)) << "a part served twice";
    auto second = answers.take(large_token, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(g_bytes_get_data(second.get(), nullptr), static_cast<void const*>(large_data + part));
    EXPECT_EQ(bytes_of(second.get()).substr(0, 1), "y");
    auto last = answers.take(large_token, 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(g_bytes_get_size(last.get()), 3u);
    EXPECT_FALSE(answers.take(large_token, 3));
    // The parts handed out keep the bytes alive after the answer is forgotten.
    first.reset();
    EXPECT_EQ(bytes_of(last.get()), "xxx");

    auto empty = answers.take(empty_token, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(g_bytes_get_size(empty.get()), 0u);
    EXPECT_EQ(answers.size(), 0u);
}

TEST(PendingAnswersTest, AnAnswerIsCutAtTheChosenPartSize)
{
    // Each part size cuts "abcdefg" into these parts; 0 keeps the default, which holds it whole.
    struct Case {
        size_t part_size;
        std::vector<std::string> parts;
    };
    // The size 3 ends on a short part, 7 matches the length exactly and must not add an empty part
    // after it, and 1 gives one part per byte: (7 + 1 - 1) / 1 = 7.
    for (auto const& [part_size, parts] : std::vector<Case> {
             { 3, { "abc", "def", "g" } },
             { 7, { "abcdefg" } },
             { 1, { "a", "b", "c", "d", "e", "f", "g" } },
             { 0, { "abcdefg" } },
         }) {
        PendingAnswers answers(std::chrono::seconds(60), part_size);
        EXPECT_EQ(answers.part_size(), part_size == 0 ? PendingAnswers::default_part_size : part_size);
        auto token = answers.put("abcdefg");
        for (size_t part = 0; part < parts.size(); ++part) {
            auto piece = answers.take(token, part);
            ASSERT_TRUE(piece) << part_size << " " << part;
            EXPECT_EQ(bytes_of(piece.get()), parts[part]) << part_size << " " << part;
        }
        EXPECT_FALSE(answers.take(token, parts.size())) << part_size;
        EXPECT_EQ(answers.size(), 0u) << part_size;
    }
}

TEST(PendingAnswersTest, TokensAreUnguessableAndOthersFindNothing)
{
    PendingAnswers answers;
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i) {
        // The content is the same each time, so the tokens can differ only through their random
        // bytes.
        auto token = answers.put("a");
        EXPECT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 100u);
    auto token = *tokens.begin();
    // Near misses: empty, one digit short, one digit long, the right length and alphabet but other
    // digits, and the real token behind a path prefix.
    for (std::string wrong : { std::string(), token.substr(1), token + "0", std::string(32, '0'), std::string("../") + token }) {
        EXPECT_FALSE(answers.take(wrong, 0)) << wrong;
    }
    // Upper case names another token: only the exact text opens the answer.
    std::string upper = token;
    for (char& c : upper)
        c = static_cast<char>(g_ascii_toupper(c));
    // A token made of decimal digits alone has no upper case form that differs, and asking for it
    // would rightly succeed.
    if (upper != token) {
        EXPECT_FALSE(answers.take(upper, 0));
    }
    answers.clear();
    EXPECT_EQ(answers.size(), 0u);
    EXPECT_FALSE(answers.take(token, 0));
}

TEST(PendingAnswersTest, AnAnswerNotTakenInTimeIsDropped)
{
    // A context of the test's own, made the thread default before put, because put attaches its
    // timer to whichever context is the default at that moment.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        // A limit of 0 makes the timer due at the first iteration. The inner block destroys the
        // answers, and with them any timers, before the context is released.
        PendingAnswers answers(std::chrono::milliseconds(0));
        auto token = answers.put("kept for nobody");
        // Waits on the timer itself, not on a clock of the test's own.
        while (answers.size() != 0)
            g_main_context_iteration(context, TRUE);
        EXPECT_FALSE(answers.take(token, 0));
        // A taken answer's timer is gone with it: nothing fires later on a freed entry.
        auto taken = answers.put("taken");
        // The timer is already due here, but it can fire only while the context iterates, so the
        // take comes first and finds the answer.
        EXPECT_TRUE(answers.take(taken, 0));
        while (g_main_context_iteration(context, FALSE)) { }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}
}
