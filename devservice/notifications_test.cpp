// The notification calls and the event stream over real sockets: what a user's lists and counts
// say, what a stream sends and replays, and the refusals a client must cope with.

#include <atomic>
#include <mutex>
#include <thread>

#include "devservice/test_support.h"

namespace drive::dev::test {
namespace {

constexpr char org_a[] = "0190a5b2-0000-7000-8000-00000000000a";
constexpr char org_b[] = "0190a5b2-0000-7000-8000-00000000000b";

class NotificationTest : public ServiceTest {
protected:
    // Publishes through the development call, which takes the user by name and no access token.
    // The description is passed by value because the user is added to it.
    Json publish(std::string const& user, Json description)
    {
        description["user"] = user;
        auto answer = send("POST", "/v1/dev/notifications", "", description.dump());
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.json();
    }
    // The fallback of -1 keeps an answer without the field from passing as zero open streams.
    int64_t open_streams() { return send("GET", "/v1/dev/streams").json().value("open", int64_t(-1)); }
};

// A stream read on its own thread until stop() (or the server ends it).
class StreamReader {
public:
    // The thread outlives the constructor call, so it captures its own copies of the arguments.
    StreamReader(int port, std::string const& token, std::optional<std::string> last_event_id = std::nullopt)
        : m_thread([this, port, token, last_event_id] {
            httplib::Client client("127.0.0.1", port);
            httplib::Headers headers { { "Authorization", "Bearer " + token }, { "Accept", "text/event-stream" } };
            if (last_event_id)
                headers.emplace("Last-Event-ID", *last_event_id);
            // Get blocks until the stream ends. The first callback runs when the headers arrive,
            // before any body text, so once some text has been read the status is known too.
            auto result = client.Get("/v1/notifications/stream", headers,
                [this](httplib::Response const& response) {
                    m_status = response.status;
                    return true;
                },
                [this](char const* data, size_t length) {
                    std::lock_guard lock(m_lock);
                    m_text.append(data, length);
                    // Returning false makes the client drop the connection. That happens only when
                    // data arrives, so stop() relies on the next event or keep-alive to get
                    // through.
                    return !m_stop;
                });
            (void)result;
            m_ended = true;
        })
    {
    }
    // The thread must be joined before the members it uses go away; destroying a joinable
    // std::thread would also end the program.
    ~StreamReader() { stop(); }

    // Waits until the text read so far holds `part`.
    bool wait_for(std::string const& part)
    {
        // Polls for about 5 seconds at most: 200 rounds of 25 ms.
        for (int i = 0; i < 200; ++i) {
            if (text().find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    std::string text()
    {
        // Returns a copy, so callers can search it while the thread goes on appending.
        std::lock_guard lock(m_lock);
        return m_text;
    }
    void stop()
    {
        // The flag has to be set before the join, or the join would wait for the server to end the
        // stream. The joinable test lets the destructor call this again.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int status() const { return m_status; }

private:
    std::mutex m_lock;
    std::string m_text; // guarded by m_lock
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_status = 0;
    std::atomic<bool> m_ended = false;
    // Declared last so that it starts after the lock, text and flags it uses are initialized.
    std::thread m_thread;
};

// Covers filtering, counting, marking read and push settings, each step building on the state left
// by the one before.
TEST_F(NotificationTest, ListsCountsAndReadMarksFollowWhatWasPublished)
{
    auto rana = sign_in("rana");
    auto first = publish("rana", { { "type", "item_shared" }, { "organizationId", org_a }, { "data", { { "name", "Plan.pdf" } } } });
    publish("rana", { { "type", "comment" }, { "organizationId", org_a } });
    publish("rana", { { "type", "conflict" }, { "organizationId", org_b } });
    publish("rana", { { "type", "invitation" } });
    sign_in("omar");
    // Omar's comment has the same organization as two of Rana's, so it would show up in her list
    // or counts if users were mixed.
    publish("omar", { { "type", "comment" }, { "organizationId", org_a } });

    auto list = send("GET", std::string("/v1/notifications?organizationId=") + org_a + "&filter=unread&limit=10", rana.access_token).json();
    ASSERT_EQ(list["items"].size(), 2u);
    EXPECT_EQ(list["items"][0]["type"], "comment"); // newest first
    EXPECT_EQ(list["items"][1]["data"]["name"], "Plan.pdf");
    // No event was given when publishing, so it falls back to the type.
    EXPECT_EQ(list["items"][1]["event"], "item_shared");

    auto unread = send("GET", "/v1/notifications/unread", rana.access_token).json();
    // The invitation is the one published without an organization.
    EXPECT_EQ(unread["addressed"], 1);
    EXPECT_EQ(unread["organizations"], Json::parse(std::string(R"([{"organizationId":")") + org_a + R"(","unread":2},{"organizationId":")" + org_b + R"(","unread":1}])"));

    auto id = first["id"].get<std::string>();
    EXPECT_EQ(send("POST", "/v1/notifications/" + id + "/read", rana.access_token, R"({"read":true})").status, 204);
    // The id exists, but it is Rana's, so for Omar it is not found.
    EXPECT_EQ(send("POST", "/v1/notifications/" + id + "/read", sign_in("omar").access_token, R"({"read":true})").status, 404);
    EXPECT_EQ(send("POST", "/v1/notifications/" + id + "/read", rana.access_token, R"({"read":"yes"})").status, 400);
    // Two notifications belong to this organization and the first was just marked by its id, which
    // leaves one to update.
    EXPECT_EQ(send("POST", "/v1/notifications/read-all", rana.access_token, std::string(R"({"organizationId":")") + org_a + "\"}").json()["updated"], 1);
    EXPECT_EQ(send("POST", "/v1/notifications/read-all", rana.access_token, "{}").status, 400);
    unread = send("GET", "/v1/notifications/unread", rana.access_token).json();
    // Only the second organization still has something unread.
    EXPECT_EQ(unread["organizations"].size(), 1u);
    EXPECT_EQ(send("GET", "/v1/notifications?limit=0", rana.access_token).status, 400);
    EXPECT_EQ(send("GET", "/v1/notifications?filter=archived", rana.access_token).status, 400);

    auto push_of = [&](std::string const& type) {
        auto preferences = send("GET", "/v1/notification-preferences", rana.access_token).json();
        for (auto const& entry : preferences["types"])
            if (entry["type"] == type)
                return entry["push"].get<bool>();
        // An absent type is reported as a failure of its own, since the false returned next would
        // satisfy an EXPECT_FALSE.
        ADD_FAILURE() << "no preference for " << type;
        return false;
    };
    EXPECT_TRUE(push_of("comment"));
    ASSERT_EQ(send("POST", "/v1/dev/notifications/push", "", R"({"user":"rana","type":"comment","push":false})").status, 204);
    EXPECT_FALSE(push_of("comment"));
    // Turning push off for one type must leave the others on.
    EXPECT_TRUE(push_of("item_shared"));
    EXPECT_EQ(send("POST", "/v1/dev/notifications", "", R"({"user":"nobody","type":"comment"})").status, 404);
}

TEST_F(NotificationTest, TheStreamSendsNumberedEventsReplaysAfterTheLastIdAndCountsItsClients)
{
    auto rana = sign_in("rana");
    // This request does not ask for an event stream in its Accept header. The refusal must not
    // count as an open stream either.
    EXPECT_EQ(send("GET", "/v1/notifications/stream", rana.access_token).status, 406);
    EXPECT_EQ(open_streams(), 0);
    {
        StreamReader reader(port(), rana.access_token);
        // A keep-alive proves the stream is open. Publishing earlier could put the event before
        // the stream's starting point, and it would never be sent.
        ASSERT_TRUE(reader.wait_for(": keep-alive"));
        EXPECT_EQ(reader.status(), 200);
        EXPECT_EQ(open_streams(), 1);
        auto sent = publish("rana", { { "type", "item_shared" }, { "organizationId", org_a } });
        ASSERT_EQ(send("POST", "/v1/dev/notifications/stream-events", "", R"({"user":"rana","event":"reconnect"})").status, 204);
        ASSERT_TRUE(reader.wait_for("event: reconnect"));
        // Compares the exact wire text, including the order of the payload's fields and the blank
        // line that ends the event.
        EXPECT_NE(reader.text().find("id: 1\nevent: notification\ndata: {\"id\":\"" + sent["id"].get<std::string>() + "\",\"organizationId\":\"" + org_a + "\",\"type\":\"item_shared\"}\n\n"), std::string::npos) << reader.text();
        // An event sent without data still has its one empty data line.
        EXPECT_NE(reader.text().find("id: 2\nevent: reconnect\ndata: \n\n"), std::string::npos);
    }
    // The server learns at its next keep-alive that the client went.
    for (int i = 0; i < 100 && open_streams() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above allows about 2 seconds, several times the keep-alive period of 500 ms.
    EXPECT_EQ(open_streams(), 0);

    // Published while no client is connected, so it can reach the next stream only through the
    // kept events.
    publish("rana", { { "type", "comment" }, { "data", { { "excerpt", "two\nlines" } } } });
    // Naming 1 as the last id asks for events 2 and 3. Waiting for the later one ensures the
    // earlier has arrived before the text is searched.
    StreamReader resumed(port(), rana.access_token, "1");
    ASSERT_TRUE(resumed.wait_for("id: 3\n"));
    EXPECT_EQ(resumed.text().find("id: 1\n"), std::string::npos);
    EXPECT_NE(resumed.text().find("id: 2\nevent: reconnect"), std::string::npos);
}

TEST_F(NotificationTest, AStreamRefusedOnRequestSaysHowLongToWaitOnce)
{
    auto rana = sign_in("rana");
    ASSERT_EQ(send("POST", "/v1/dev/notifications/stream-events", "", R"({"user":"rana","refuse":429,"retryAfter":600})").status, 204);
    httplib::Client client("127.0.0.1", port());
    httplib::Headers headers { { "Authorization", "Bearer " + rana.access_token }, { "Accept", "text/event-stream" } };
    // A plain Get is enough here because a refusal has an ordinary body that ends, unlike a
    // stream.
    auto refused = client.Get("/v1/notifications/stream", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "600");
    // The refusal was used up by the first request, so the same user now gets a normal stream.
    StreamReader reader(port(), rana.access_token);
    EXPECT_TRUE(reader.wait_for(": keep-alive"));
    EXPECT_EQ(reader.status(), 200);
    // The three cases are a refusal with a success status, an event name with a line feed, which
    // would break the line-based wire form, and a request with neither an event nor a refusal.
    for (auto const* bad : { R"({"user":"rana","refuse":200})", R"({"user":"rana","event":"a\nb"})", R"({"user":"rana"})" })
        EXPECT_EQ(send("POST", "/v1/dev/notifications/stream-events", "", bad).status, 400) << bad;
}

}
}
