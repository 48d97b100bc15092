/*
 * Checks that a call reply reaches its sender exactly once, whether answered by racing threads,
 * dropped or answered twice, and that links are picked out of a command line.
 */
#include "desktop/platform/host/call_reply.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/platform/host/scheme_links.h"

namespace drive {
namespace {

TEST(CallReply, AnsweredOnceFromAnyThreadAndRejectedWhenDropped)
{
    std::vector<CallAnswer> answers;
    std::mutex lock;
    auto sender = [&](CallAnswer answer) {
        std::lock_guard guard(lock);
        answers.push_back(std::move(answer));
    };
    {
        CallReply reply(sender);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] { reply.resolve_json(std::to_string(i)); });
        for (auto& thread : threads)
            thread.join();
        // All eight threads are joined, so one of them has won. Which one is open, hence only the
        // kind is checked below.
        EXPECT_FALSE(reply.reject("late"));
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, CallAnswer::Kind::Json);

    answers.clear();
    { CallReply dropped(sender); }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, CallAnswer::Kind::Rejection);
    EXPECT_EQ(answers[0].text, "\"the command ended without a reply\"");

    answers.clear();
    {
        CallReply reply(sender);
        reply.reject(command_not_found_message("x\"y"));
        reply.resolve_bytes("ab");
    }
    ASSERT_EQ(answers.size(), 1u);
    // The quote in the name arrives escaped, since reject() writes the message as JSON.
    EXPECT_EQ(answers[0].text, "\"Command x\\\"y not found\"");
}

TEST(SchemeLinks, OnlyTheSchemeIsLowered)
{
    // The path and query keep their capitals, and a longer scheme, a scheme inside another link
    // and the bare name without a colon are left out.
    EXPECT_EQ(scheme_links({ "/usr/bin/tarvik-drive", "--hidden", "TARVIK-DRIVE://Billing?A=B", "tarvik-drive:x", "tarvik-drivex://y",
                  "https://tarvik-drive://z", "tarvik-drive" }),
        (std::vector<std::string> { "tarvik-drive://Billing?A=B", "tarvik-drive:x" }));
}

}
}
