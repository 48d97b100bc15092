/*
 * Checks how PageCalls routes a page's calls, using the tables of host_access_tables() and a fake
 * host that records what it was asked to open. The fixture's call() wraps one route() in a reply
 * that is kept as an Answer, so a test compares the exact text a page would get. Most tests run
 * tables of cases through call(), then look at the recorded application calls, the opened
 * addresses or listened() to see the side effects. The last test builds its own PageCalls without
 * tables.
 */
#include "desktop/platform/host/page_calls.h"

#include <gtest/gtest.h>

#include "tests/support/fake_host.h"

namespace drive {
namespace {

// The part of a CallAnswer that the tests compare. The defaulted equality lets EXPECT_EQ check
// kind and text together.
struct Answer {
    CallAnswer::Kind kind = CallAnswer::Kind::Json;
    std::string text;
    bool operator==(Answer const&) const = default;
};

Answer ok(std::string text) { return { CallAnswer::Kind::Json, std::move(text) }; }
// A rejection's text is JSON, so the message is encoded here as well: "Command foo not found" is
// compared with its quotes around it, and a line break in a message as an escape.
Answer err(std::string_view message) { return { CallAnswer::Kind::Rejection, write_json(OrderedJson(std::string(message))) }; }

// gtest finds this through the argument's namespace and prints a mismatch as "ok ..." or "err ..."
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, Answer const& answer)
{
    return out << (answer.kind == CallAnswer::Kind::Rejection ? "err " : "ok ") << answer.text;
}

class PageCallsTest : public ::testing::Test {
protected:
    PageCallsTest()
    {
        // Without tables every case would fail for the wrong reason, so setup throws. gtest's
        // fatal assertions return from the enclosing function, which a constructor does not allow.
        auto tables = host_access_tables();
        if (!tables)
            throw std::runtime_error(tables.error().to_string());
        m_calls = std::make_unique<PageCalls>(std::make_shared<AccessTables const>(std::move(*tables)), "0.1.0");
    }

    // One call; the application knows "sync_status" only.
    Answer call(std::string name, std::string body = "{}", CallSource source = {})
    {
        std::optional<Answer> answer;
        // The reply writes to a local of call() through a reference, so it has to be answered
        // before call() returns. The expectation after route() checks that it was.
        auto reply = std::make_shared<CallReply>([&answer](CallAnswer given) { answer = Answer { given.kind, given.text }; });
        auto application = [this](HostCall const& call, std::shared_ptr<CallReply> reply) {
            // Recorded before the name is checked, so names the application turns down are seen
            // too, such as "foo".
            m_application_calls.push_back(call.name);
            // Returning false leaves the reply unused; route() then gives the "not found" answer
            // itself.
            if (call.name != "sync_status")
                return false;
            reply->resolve_json("{\"state\":\"idle\"}");
            return true;
        };
        m_calls->route(m_host, HostCall { std::move(name), HostCall::BodyKind::Json, std::move(body) }, source, reply, application);
        EXPECT_TRUE(answer.has_value());
        // After a missing answer the default Answer, Json with empty text, is returned, so the
        // test reports a mismatch and goes on.
        return answer.value_or(Answer {});
    }

    test::FakeHost m_host;
    std::unique_ptr<PageCalls> m_calls;
    std::vector<std::string> m_application_calls;
};

TEST_F(PageCallsTest, TheAccessTableOfThePage)
{
    // Each source differs from the default in one respect: this one only in not being local, the
    // next only in its labels.
    CallSource const remote { "main", "main", false };
    CallSource const other_window { "other", "other", true };
    struct Case {
        char const* name;
        char const* body;
        CallSource source;
        Answer answer;
    };
    // Keys are matched exactly: "plugin:App|version" and "plugin:core:app|version" are refused
    // although "plugin:app|version" is granted. The same granted key is refused again when it
    // comes from another window or from remote content. A remote "sync_status" is refused before
    // the application is asked, which the recorded names confirm after the loop.
    Case const cases[] = {
        { "plugin:app|version", "{}", {}, ok("\"0.1.0\"") },
        { "plugin:opener|open_url", R"({"url":"https://example.test/help"})", {}, ok("null") },
        { "plugin:notification|notify", "{}", {}, err("Command plugin:notification|notify not allowed by ACL") },
        { "plugin:updater|check", "{}", {}, err("Command plugin:updater|check not allowed by ACL") },
        { "plugin:window|start_dragging", "{}", {}, err("Command plugin:window|start_dragging not allowed by ACL") },
        { "plugin:window|set_title", "{}", {}, err("Command plugin:window|set_title not allowed by ACL") },
        { "plugin:webview|print", "{}", {}, err("Command plugin:webview|print not allowed by ACL") },
        { "plugin:opener|open_path", "{}", {}, err("Command plugin:opener|open_path not allowed by ACL") },
        { "plugin:core:app|version", "{}", {}, err("Command plugin:core:app|version not allowed by ACL") },
        { "plugin:App|version", "{}", {}, err("Command plugin:App|version not allowed by ACL") },
        { "plugin:app|version", "{}", other_window, err("Command plugin:app|version not allowed by ACL") },
        { "plugin:app|version", "{}", remote, err("Command plugin:app|version not allowed by ACL") },
        { "sync_status", "{}", remote, err("Command sync_status not allowed by ACL") },
        { "sync_status", "{}", {}, ok("{\"state\":\"idle\"}") },
        { "foo", "{}", {}, err("Command foo not found") },
        { "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", {}, err("Not allowed to open url file:///etc/passwd") },
        // Granted, but more than this host carries out.
        { "plugin:event|emit", R"({"event":"x"})", {}, err("Command plugin:event|emit is not implemented here") },
        { "plugin:image|from_path", R"({"path":"/etc/passwd"})", {}, err("Command plugin:image|from_path is not implemented here") },
        { "plugin:webview|internal_toggle_devtools", "{}", {}, err("Command plugin:webview|internal_toggle_devtools is not implemented here") },
        { "plugin:opener|reveal_item_in_dir", R"({"path":"/"})", {}, err("Command plugin:opener|reveal_item_in_dir is not implemented here") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call(c.name, c.body, c.source), c.answer) << c.name << " " << c.body;
    // Only local application names reached the application, and only the one address opened.
    EXPECT_EQ(m_application_calls, (std::vector<std::string> { "sync_status", "foo" }));
    EXPECT_EQ(m_host.calls_starting("open "), (std::vector<std::string> { "open https://example.test/help" }));
}

TEST_F(PageCallsTest, OpenUrlChecksItsArgumentAndReportsAFailedLaunch)
{
    struct Case {
        char const* body;
        Answer answer;
    };
    Case const cases[] = {
        { "{}", err("invalid args `url` for command `open_url`: missing required key url") },
        { R"({"url":null})", err("invalid args `url` for command `open_url`: missing required key url") },
        { R"({"url":7})", err("invalid args `url` for command `open_url`: invalid type, expected a string") },
        { "[1]", err("invalid args `url` for command `open_url`: the arguments are not a JSON object") },
        { R"J({"url":"javascript:alert(1)"})J", err("Not allowed to open url javascript:alert(1)") },
        { R"({"url":"HTTPS://example.test"})", err("Not allowed to open url HTTPS://example.test") },
        { R"({"url":"https://example.test/\nx"})", err("Not allowed to open url https://example.test/\nx") },
        { R"({"url":"mailto:a@example.test"})", ok("null") },
        { R"({"url":"tel:+1"})", ok("null") },
        { R"({"url":"http://example.test","with":"/bin/sh"})", ok("null") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call("plugin:opener|open_url", c.body), c.answer) << c.body;
    // The accepted addresses reached the host in the order of the cases, and the refused ones
    // never did.
    EXPECT_EQ(m_host.calls_starting("open "), (std::vector<std::string> { "open mailto:a@example.test", "open tel:+1", "open http://example.test" }));

    // From here the fake host fails to open anything, so an address that is granted and in scope
    // still ends in a rejection carrying the host's error text.
    m_host.set_failure("open", "no handler for https");
    EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://example.test"})"), err("invalid value: no handler for https"));
}

TEST_F(PageCallsTest, SubscriptionsDecideWhichEventsThePageGets)
{
    EXPECT_FALSE(m_calls->listened("sync://status"));
    // The "target" and "handler" members are accepted beside the event and do not hinder the
    // subscription.
    auto first = call("plugin:event|listen", R"({"event":"sync://status","target":{"kind":"Any"},"handler":3})");
    auto second = call("plugin:event|listen", R"({"event":"sync://status"})");
    auto other = call("plugin:event|listen", R"({"event":"update://status"})");
    // The ids are spliced into later bodies as JSON text, so a rejection here would make the rest
    // of the test meaningless.
    ASSERT_EQ(first.kind, CallAnswer::Kind::Json);
    // Two subscriptions to one event get different ids, so each can be ended by itself.
    EXPECT_NE(first.text, second.text);
    EXPECT_TRUE(m_calls->listened("sync://status"));
    EXPECT_TRUE(m_calls->listened("update://status"));
    EXPECT_FALSE(m_calls->listened("session://signed-out"));
    // Event names are compared whole; a trailing space makes another name.
    EXPECT_FALSE(m_calls->listened("sync://status "));

    // The event ends only with its last subscription; an id of another event ends nothing.
    EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"sync://status","eventId":)" + other.text + "}"), ok("null"));
    EXPECT_TRUE(m_calls->listened("update://status"));
    EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"sync://status","eventId":)" + first.text + "}"), ok("null"));
    // The second subscription still holds the event after the first has ended.
    EXPECT_TRUE(m_calls->listened("sync://status"));
    EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"sync://status","eventId":)" + second.text + "}"), ok("null"));
    EXPECT_FALSE(m_calls->listened("sync://status"));
    // Twice, or an id never given: nothing happens.
    EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"sync://status","eventId":)" + second.text + "}"), ok("null"));
    EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"sync://status","eventId":999999})"), ok("null"));

    struct Bad {
        char const* name;
        char const* body;
        char const* message;
    };
    // The unlisten cases use the valid event name "x", so only the id can be at fault: a negative
    // number and a number written as a string are both refused.
    Bad const bad[] = {
        { "plugin:event|listen", "{}", "invalid args `event` for command `listen`: missing required key event" },
        { "plugin:event|listen", R"({"event":""})", "invalid args `event` for command `listen`: not an event name" },
        { "plugin:event|listen", R"({"event":"a b"})", "invalid args `event` for command `listen`: not an event name" },
        { "plugin:event|listen", R"({"event":"<script>"})", "invalid args `event` for command `listen`: not an event name" },
        { "plugin:event|unlisten", R"({"event":"x","eventId":-1})", "invalid args `eventId` for command `unlisten`: expected a subscription id" },
        { "plugin:event|unlisten", R"({"event":"x","eventId":"1"})", "invalid args `eventId` for command `unlisten`: expected a subscription id" },
    };
    for (auto const& b : bad)
        EXPECT_EQ(call(b.name, b.body), err(b.message)) << b.body;
    // 257 letters is one more than an event name may have.
    EXPECT_EQ(call("plugin:event|listen", "{\"event\":\"" + std::string(257, 'a') + "\"}"),
        err("invalid args `event` for command `listen`: not an event name"));

    // A new page starts with none.
    m_calls->forget_listeners();
    EXPECT_FALSE(m_calls->listened("update://status"));
}

TEST_F(PageCallsTest, APageCannotHoldEndlessSubscriptions)
{
    // Every subscription names the same event, so the limit counts subscriptions and not distinct
    // events. With a limit of 4096, the 4097th is refused.
    for (size_t i = 0; i < PageCalls::most_listeners; ++i)
        ASSERT_EQ(call("plugin:event|listen", R"({"event":"e"})").kind, CallAnswer::Kind::Json) << i;
    EXPECT_EQ(call("plugin:event|listen", R"({"event":"f"})"), err("too many event listeners"));
    // The refused call left no entry for its event behind.
    EXPECT_FALSE(m_calls->listened("f"));
    m_calls->forget_listeners();
    // Forgetting also resets the count; were only the entries cleared, this call would still be
    // refused.
    EXPECT_EQ(call("plugin:event|listen", R"({"event":"f"})").kind, CallAnswer::Kind::Json);
}

TEST(PageCalls, WithoutTablesNothingIsGrantedButLocalApplicationCallsPass)
{
    test::FakeHost host;
    PageCalls calls(nullptr, "0.1.0");
    std::vector<std::string> answers;
    // Makes a fresh reply for each call, all adding to one list, so the list shows the answers in
    // call order.
    auto reply = [&answers] { return std::make_shared<CallReply>([&answers](CallAnswer answer) { answers.push_back(answer.text); }); };
    // The result of resolve_json serves as the handler's "known name" result.
    auto application = [](HostCall const&, std::shared_ptr<CallReply> reply) { return reply->resolve_json("1"); };
    calls.route(host, HostCall { "plugin:app|version", HostCall::BodyKind::Json, "{}" }, {}, reply(), application);
    calls.route(host, HostCall { "drops_take", HostCall::BodyKind::Json, "{}" }, {}, reply(), application);
    // The same name as the call before, now from remote content: being local is what let it pass.
    calls.route(host, HostCall { "drops_take", HostCall::BodyKind::Json, "{}" }, CallSource { "main", "main", false }, reply(), application);
    EXPECT_EQ(answers, (std::vector<std::string> { "\"Command plugin:app|version not allowed by ACL\"", "1", "\"Command drops_take not allowed by ACL\"" }));
}

}
}
