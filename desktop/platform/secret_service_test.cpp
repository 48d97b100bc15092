/*
 * Exercises the keyring backend and the session store above it against a gnome-keyring on a
 * private session bus, then against buses that are missing, mute or without a default collection.
 * Tests write through SecretServiceBackend or SecretStore and check the outcome through
 * KeyringView, a separate libsecret client, so that a fault in the backend cannot hide itself. The
 * bus address comes from the process environment when a connection opens, so the bus or the
 * address has to be set up before any connection, store or view is made. Where the keyring cannot
 * be used, the checks turn to the fallback file and the reported mode.
 */
#include "desktop/platform/secret_service.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/fs/file_io.h"
#include "desktop/platform/glib_handles.h"
#include "desktop/session/credential_entry.h"
#include "desktop/session/secret_store.h"
#include "tests/support/secret_service_fixture.h"
#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

using namespace std::chrono_literals;

// Serves as the entry's "username" attribute, so searches by this text find what SecretStore wrote
// for this server.
constexpr std::string_view api_base = "https://api.example.test";
constexpr std::string_view secret = R"({"server":"https://api.example.test","refreshToken":"r1","userId":"u1","deviceId":"d1"})";

// What the keyring holds, looked at the way any other Secret Service client would.
class KeyringView {
public:
    // Opens a proxy of its own instead of libsecret's shared one, and a transfer session with it,
    // which is needed before secrets can be read. The check is EXPECT because gtest's ASSERT
    // macros return from the function and cannot be used in a constructor.
    KeyringView()
    {
        GError* raw = nullptr;
        m_service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
        GErrorHandle error(raw);
        EXPECT_NE(m_service, nullptr) << (error ? error->message : "");
    }

    GObjectHandle<SecretCollection> default_collection()
    {
        GError* raw = nullptr;
        // A missing default collection gives null without setting an error, so callers check the
        // pointer.
        GObjectHandle<SecretCollection> collection(
            secret_collection_for_alias_sync(m_service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
        GErrorHandle error(raw);
        return collection;
    }

    // Every item whose "username" is `username`: its label, its "service" attribute and secret.
    struct Item {
        std::string label;
        std::string service;
        std::string secret;
    };
    std::vector<Item> items_of(std::string const& username)
    {
        // The table has no destroy functions: key and value are borrowed, and `username` must
        // outlive the search.
        GHashTableHandle attributes(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(attributes.get(), const_cast<char*>("username"), const_cast<char*>(username.c_str()));
        GError* raw = nullptr;
        // With no schema given, the search matches on the attribute alone, so an item stored under
        // another service name would show up too. SEARCH_ALL is needed to see duplicates, as
        // libsecret otherwise returns one match. Nothing asks for unlocking.
        GObjectListHandle found(secret_service_search_sync(m_service.get(), nullptr, attributes.get(),
            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw));
        GErrorHandle error(raw);
        std::vector<Item> items;
        for (GList* node = found.get(); node != nullptr; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            Item seen;
            GCharHandle label(secret_item_get_label(item));
            seen.label = label ? label.get() : "";
            GHashTableHandle item_attributes(secret_item_get_attributes(item));
            // The looked-up text belongs to the attribute table, so it is copied before the table
            // is released at the end of this round.
            if (auto* service = static_cast<char const*>(g_hash_table_lookup(item_attributes.get(), "service")))
                seen.service = service;
            // Null when the secret was not loaded, as for a locked item; `secret` then stays
            // empty. The reference returned is ours to release.
            if (SecretValue* value = secret_item_get_secret(item)) {
                seen.secret = secret_value_get_text(value);
                secret_value_unref(value);
            }
            items.push_back(std::move(seen));
        }
        return items;
    }

    // The lock call any client can make; it never needs a prompt.
    void lock_default_collection()
    {
        auto collection = default_collection();
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_NE(collection, nullptr);
        // A one-element list on the stack: data, next, previous. It must not be freed as a GList.
        GList objects { collection.get(), nullptr, nullptr };
        GError* raw = nullptr;
        // Returns how many objects were locked, so 1 means the one collection passed in.
        gint locked = secret_service_lock_sync(m_service.get(), &objects, nullptr, nullptr, &raw);
        GErrorHandle error(raw);
        ASSERT_EQ(locked, 1) << (error ? error->message : "");
        // Looks the collection up again, so the state comes from a new proxy and not from
        // properties cached before the lock.
        ASSERT_TRUE(secret_collection_get_locked(default_collection().get()));
    }

private:
    GObjectHandle<SecretService> m_service;
};

// The entry's secret, nothing, or the error's text in place of a secret.
std::optional<std::string> secret_of(KeychainBackend& entry)
{
    // Folding the error into the text lets one EXPECT_EQ tell three outcomes apart: a failed read
    // can equal neither nullopt nor the expected secret, and its message appears in the test
    // output.
    auto got = entry.get();
    if (!got)
        return "error: " + got.error().to_string();
    return *got;
}

class SecretServiceTest : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so tests may rely on a running keyring.
    void SetUp() override
    {
        keyring = test::SecretServiceFixture::start();
        ASSERT_NE(keyring, nullptr) << "could not start a private bus with gnome-keyring";
    }

    std::unique_ptr<test::SecretServiceFixture> keyring;
    test::TemporaryFolder temporary;
    // Built from `temporary`, which must therefore stay declared before it. The "data" folder does
    // not exist at first.
    std::filesystem::path fallback = temporary.path() / "data" / "session.json";
};

TEST_F(SecretServiceTest, EntryRoundTripsUnderItsAttributesAndLabel)
{
    auto connection = SecretServiceConnection::open();
    ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
    SecretServiceBackend entry(*connection, "com.velmora.drive", std::string(api_base));
    // Differs from `entry` in the username alone, so the checks below show that replacing and
    // removing match on both attributes.
    SecretServiceBackend other(*connection, "com.velmora.drive", "https://other.example.test");

    EXPECT_EQ(secret_of(entry), std::nullopt);
    EXPECT_TRUE(entry.remove().has_value()); // a missing entry is no error
    ASSERT_TRUE(entry.set("first").has_value());
    ASSERT_TRUE(entry.set(secret).has_value()); // replaces, never adds a second item
    ASSERT_TRUE(other.set("other").has_value());
    EXPECT_EQ(secret_of(entry), std::optional<std::string>(secret));
    EXPECT_EQ(secret_of(other), std::optional<std::string>("other"));

    KeyringView view;
    auto items = view.items_of(std::string(api_base));
    // Two sets were made for this username; a second item here would mean the first was not
    // replaced.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Tarvik Drive");
    EXPECT_EQ(items[0].service, "com.velmora.drive");
    EXPECT_EQ(items[0].secret, secret);

    ASSERT_TRUE(entry.remove().has_value());
    EXPECT_EQ(secret_of(entry), std::nullopt);
    EXPECT_TRUE(view.items_of(std::string(api_base)).empty());
    EXPECT_EQ(secret_of(other), std::optional<std::string>("other"));
}

TEST_F(SecretServiceTest, SecretStoreKeepsTheSessionInTheKeyringAcrossRestarts)
{
    {
        KeychainConnection connection;
        SecretStore store(api_base, fallback, connection);
        EXPECT_TRUE(store.has_backend());
        EXPECT_EQ(store.mode(), SessionStorage::Keychain);
        ASSERT_TRUE(store.write(secret).has_value());
        EXPECT_EQ(store.mode(), SessionStorage::Keychain);
        EXPECT_FALSE(std::filesystem::exists(fallback));
    }
    // The first store and connection are gone and no file was written, so the secret read here can
    // only come from the keyring.
    KeychainConnection connection;
    SecretStore store(api_base, fallback, connection);
    EXPECT_EQ(store.read(), std::optional<std::string>(secret));
    EXPECT_EQ(store.mode(), SessionStorage::Keychain);
    store.remove();
    EXPECT_EQ(store.read(), std::nullopt);
}

TEST_F(SecretServiceTest, AFileSecretMovesIntoTheKeyringAtTheFirstRead)
{
    std::filesystem::create_directories(fallback.parent_path());
    // The folder has to exist beforehand, as the temporary file is written beside its target.
    ASSERT_TRUE(write_file_replacing(fallback.parent_path() / "x.tmp", fallback, secret).has_value());
    KeychainConnection connection;
    SecretStore store(api_base, fallback, connection);
    EXPECT_EQ(store.read(), std::optional<std::string>(secret));
    EXPECT_FALSE(std::filesystem::exists(fallback));
    EXPECT_EQ(store.mode(), SessionStorage::Keychain);
    KeyringView view;
    auto items = view.items_of(std::string(api_base));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, secret);
}

TEST_F(SecretServiceTest, ALockedKeyringIsRefusedWithoutAPrompt)
{
    KeychainConnection connection;
    SecretStore store(api_base, fallback, connection);
    // Stored before locking, so that an item exists and the empty read below is due to the lock.
    ASSERT_TRUE(store.write(secret).has_value());
    KeyringView view;
    view.lock_default_collection();

    EXPECT_EQ(store.read(), std::nullopt);
    // The read gives nullopt just as for an absent entry; the mode is what tells the two apart.
    EXPECT_EQ(store.mode(), SessionStorage::Locked);
    EXPECT_FALSE(store.should_retry());
    // A write while locked lands in the private file; nothing was unlocked on the way.
    ASSERT_TRUE(store.write(secret).has_value());
    EXPECT_EQ(store.mode(), SessionStorage::File);
    EXPECT_TRUE(std::filesystem::exists(fallback));
    EXPECT_TRUE(secret_collection_get_locked(view.default_collection().get()));

    // Goes below the store, which turns failures into modes, to check the error kind of each call.
    auto backend = connection.credential_entry("com.velmora.drive", api_base);
    ASSERT_TRUE(backend.has_value());
    for (auto result : { (*backend)->get().error(), (*backend)->set("x").error(), (*backend)->remove().error() })
        EXPECT_EQ(result.kind, KeychainError::Kind::Refused) << result.to_string();
}

TEST(SecretServiceWithoutLogin, NoDefaultCollectionIsUnavailable)
{
    auto keyring = test::SecretServiceFixture::start(false);
    ASSERT_NE(keyring, nullptr);
    auto connection = SecretServiceConnection::open();
    // Connecting succeeds without a default collection; the lack shows in the calls on the entry.
    ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
    SecretServiceBackend entry(*connection, "com.velmora.drive", std::string(api_base));
    auto got = entry.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, KeychainError::Kind::Unavailable) << got.error().to_string();
    EXPECT_EQ(entry.set("x").error().kind, KeychainError::Kind::Unavailable);
}

TEST(SecretServiceWithoutBus, AMissingSocketMeansTheFileAndOneLine)
{
    test::TemporaryFolder temporary;
    auto fallback = temporary.path() / "data" / "session.json";
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temporary.path() / "missing").string());
    KeychainConnection connection;
    // Capturing starts before the store is built because its constructor prints the line.
    testing::internal::CaptureStderr();
    SecretStore store(api_base, fallback, connection);
    auto printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("keychain unavailable, keeping the session in a file: Unavailable(\"")) << printed;
    EXPECT_TRUE(printed.ends_with("\")\n")) << printed;
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1);
    EXPECT_FALSE(store.has_backend());
    EXPECT_EQ(store.mode(), SessionStorage::File);

    ASSERT_TRUE(store.write(secret).has_value());
    struct stat status {};
    ASSERT_EQ(::stat(fallback.c_str(), &status), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(store.read(), std::optional<std::string>(secret));

    // The failed connection is remembered: a bus that appears later is not tried.
    auto keyring = test::SecretServiceFixture::start();
    ASSERT_NE(keyring, nullptr);
    auto again = connection.credential_entry("com.velmora.drive", api_base);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, KeychainError::Kind::Unavailable);
}

TEST(SecretServiceWithoutBus, ASilentBusStillLetsConstructionReturn)
{
    test::TemporaryFolder temporary;
    auto socket_path = temporary.path() / "silent";
    // Accepts connections (into its backlog) and never says a word.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Once listening, the kernel completes a client's connect without an accept, so the client
    // gets through and then waits for a reply that does not come. Without this call it would be
    // turned away at once and the time-out not reached.
    ASSERT_EQ(::listen(listener, 8), 0);
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());

    // Replaces the default of 5 s, which keeps the test short; the same figure is expected in the
    // message below.
    KeychainConnection connection(SecretServiceSettings { 200ms });
    testing::internal::CaptureStderr();
    SecretStore store(api_base, temporary.path() / "session.json", connection);
    auto printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(store.has_backend());
    EXPECT_EQ(store.mode(), SessionStorage::File);
    EXPECT_NE(printed.find("Unavailable(\"no answer from the Secret Service within 200 ms\")"), std::string::npos) << printed;
    ::close(listener);
}

}
}
