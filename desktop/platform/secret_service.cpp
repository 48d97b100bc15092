#include "desktop/platform/secret_service.h"

#include <condition_variable>
#include <pthread.h>
#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "desktop/platform/glib_handles.h"

namespace drive {

namespace {

// The service proxy turns down every prompt the Secret Service asks for (an unlock, a delete
// of a locked item, ...): a prompt would put a dialog in front of the user, or wait for one
// that never comes when no one is at the screen.
struct TarvikQuietService {
    SecretService parent_instance;
};

struct TarvikQuietServiceClass {
    SecretServiceClass parent_class;
};

constexpr char const* prompt_refused = "the Secret Service asked for a prompt, which this program never shows";

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, GVariantType const*, GError** error)
{
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, prompt_refused);
    return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, GVariantType const*, GCancellable*, GAsyncReadyCallback callback,
    gpointer user_data)
{
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", prompt_refused);
    g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error)
{
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

G_DEFINE_TYPE(TarvikQuietService, tarvik_quiet_service, SECRET_TYPE_SERVICE)

// The service proxy runs on the connection it is given, not on the process's shared session
// bus (which would end the process with SIGTERM when the bus goes away), and uses neither the
// service's properties nor its signals. The parent's constructor names the shared bus (and the
// service's name and path), so this one takes the bus back while construct-only properties may
// still be set. The name and path are set here only when the parent did not: set twice, the
// proxy would lose the first copies.
GObject* quiet_service_constructor(GType type, guint count, GObjectConstructParam* properties)
{
    GObject* object = G_OBJECT_CLASS(tarvik_quiet_service_parent_class)->constructor(type, count, properties);
    if (g_dbus_proxy_get_object_path(G_DBUS_PROXY(object)) == nullptr) {
        g_object_set(object, "g-name", "org.freedesktop.secrets", "g-object-path", "/org/freedesktop/secrets",
            "g-interface-name", "org.freedesktop.Secret.Service", nullptr);
    }
    auto proxy_flags = GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
    g_object_set(object, "g-bus-type", G_BUS_TYPE_NONE, "g-flags", proxy_flags, nullptr);
    return object;
}

void tarvik_quiet_service_class_init(TarvikQuietServiceClass* klass)
{
    G_OBJECT_CLASS(klass)->constructor = quiet_service_constructor;
    auto* service_class = SECRET_SERVICE_CLASS(klass);
    service_class->prompt_sync = refuse_prompt_sync;
    service_class->prompt_async = refuse_prompt_async;
    service_class->prompt_finish = refuse_prompt_finish;
}

void tarvik_quiet_service_init(TarvikQuietService*) { }

SecretSchema const* entry_schema()
{
    static SecretSchema const schema = {
        secret_schema_name,
        SECRET_SCHEMA_NONE,
        {
            { secret_service_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING },
            { secret_username_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Cancels `cancellable` once `limit` has passed, unless the guarded call ended first. GLib's
// own limit of a D-Bus call is 25 s, and connecting to a bus that never answers has none.
class CallDeadline {
public:
    CallDeadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : m_cancellable(cancellable)
        , m_watcher([this, limit] { watch(limit); })
    {
    }

    ~CallDeadline()
    {
        {
            std::lock_guard lock(m_lock);
            m_finished = true;
        }
        m_wake.notify_one();
        m_watcher.join();
    }

    CallDeadline(CallDeadline const&) = delete;
    CallDeadline& operator=(CallDeadline const&) = delete;

    bool expired() const
    {
        std::lock_guard lock(m_lock);
        return m_expired;
    }

private:
    void watch(std::chrono::milliseconds limit)
    {
        pthread_setname_np(pthread_self(), "secret-deadline");
        std::unique_lock lock(m_lock);
        if (m_wake.wait_for(lock, limit, [this] { return m_finished; }))
            return;
        m_expired = true;
        lock.unlock();
        g_cancellable_cancel(m_cancellable);
    }

    GCancellable* const m_cancellable;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_finished = false; // guarded by m_lock
    bool m_expired = false;  // guarded by m_lock
    std::thread m_watcher;   // last: it starts using the fields above at once
};

// Failures that mean there is no usable Secret Service rather than one that said no.
bool means_unavailable(GError const* error)
{
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_NOT_SUPPORTED:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CANCELLED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_BROKEN_PIPE:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_NOT_SUPPORTED:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// One call: a cancellable that the deadline cancels once the call time-out has passed.
class BoundedCall {
public:
    explicit BoundedCall(std::chrono::milliseconds limit)
        : m_limit(limit)
        , m_cancellable(g_cancellable_new())
        , m_deadline(m_cancellable.get(), limit)
    {
    }

    GCancellable* cancellable() const { return m_cancellable.get(); }

    // The error of a failed step; takes `raw`. Past the deadline every failure is Unavailable.
    KeychainError error(GError* raw, std::string_view what) const
    {
        GErrorHandle error(raw);
        if (m_deadline.expired())
            return KeychainError::unavailable(
                "no answer from the Secret Service within " + std::to_string(m_limit.count()) + " ms");
        std::string message = std::string(what) + ": " + (error ? error->message : "unknown failure");
        if (error && means_unavailable(error.get()))
            return KeychainError::unavailable(std::move(message));
        return KeychainError::refused(std::move(message));
    }

private:
    std::chrono::milliseconds const m_limit;
    GObjectHandle<GCancellable> const m_cancellable;
    CallDeadline const m_deadline; // after the cancellable, which it uses until it is gone
};

// The default collection, unlocked; never unlocks it.
KeychainResult<GObjectHandle<SecretCollection>> default_collection(SecretService* service, BoundedCall const& call)
{
    GError* raw = nullptr;
    GObjectHandle<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), &raw));
    if (!collection) {
        if (raw != nullptr)
            return std::unexpected(call.error(raw, "cannot open the default collection"));
        return std::unexpected(KeychainError::unavailable("the Secret Service has no default collection"));
    }
    if (secret_collection_get_locked(collection.get()))
        return std::unexpected(KeychainError::refused("the default collection is locked"));
    return collection;
}

// Borrows the texts; they must outlive the table.
GHashTableHandle entry_attributes(std::string const& service, std::string const& username)
{
    GHashTableHandle attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(secret_service_attribute), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>(secret_username_attribute), const_cast<char*>(username.c_str()));
    return attributes;
}

KeychainResult<GObjectListHandle> find_items(SecretCollection* collection, GHashTable* attributes, bool load_secrets,
    BoundedCall const& call)
{
    auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* raw = nullptr;
    GObjectListHandle items(secret_collection_search_sync(collection, entry_schema(), attributes, flags, call.cancellable(), &raw));
    if (raw != nullptr)
        return std::unexpected(call.error(raw, "cannot search the default collection"));
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        if (secret_item_get_locked(SECRET_ITEM(node->data)))
            return std::unexpected(KeychainError::refused("the entry is locked"));
    }
    return items;
}

}

struct GMainContextUnref {
    void operator()(GMainContext* context) const
    {
        if (context != nullptr)
            g_main_context_unref(context);
    }
};

// Makes `context` the thread's default while it lives.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context)
        : m_context(context)
    {
        g_main_context_push_thread_default(m_context);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(m_context); }
    ThreadDefaultContext(ThreadDefaultContext const&) = delete;
    ThreadDefaultContext& operator=(ThreadDefaultContext const&) = delete;

private:
    GMainContext* const m_context;
};

struct SecretServiceConnection::Handles {
    ~Handles()
    {
        service.reset();
        bus.reset();
        // Releasing a subscription hands its data back through this context: run what is
        // queued so nothing is left behind with it.
        while (g_main_context_iteration(context.get(), FALSE)) { }
    }

    // What the bus and the proxy would dispatch (a closed bus, a changed name owner) goes to
    // this context of their own, never to the application's main loop. Released last.
    std::unique_ptr<GMainContext, GMainContextUnref> context { g_main_context_new() };
    GObjectHandle<GDBusConnection> bus;
    GObjectHandle<SecretService> service; // released before the bus
};

SecretServiceConnection::SecretServiceConnection(std::unique_ptr<Handles> handles, std::chrono::milliseconds call_timeout)
    : m_handles(std::move(handles))
    , m_call_timeout(call_timeout)
{
}

SecretServiceConnection::~SecretServiceConnection() = default;

KeychainResult<std::shared_ptr<SecretServiceConnection>> SecretServiceConnection::open(SecretServiceSettings const& settings)
{
    BoundedCall call(settings.call_timeout);
    auto handles = std::make_unique<Handles>();
    ThreadDefaultContext own_context(handles->context.get());

    GError* raw = nullptr;
    GCharHandle address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, call.cancellable(), &raw));
    if (!address) {
        auto error = call.error(raw, "no session bus");
        return std::unexpected(KeychainError::unavailable(std::move(error.message)));
    }
    auto bus_flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    handles->bus.reset(g_dbus_connection_new_for_address_sync(address.get(), bus_flags, nullptr, call.cancellable(), &raw));
    if (!handles->bus) {
        auto error = call.error(raw, "cannot connect to the session bus");
        return std::unexpected(KeychainError::unavailable(std::move(error.message)));
    }
    auto* service = g_initable_new(tarvik_quiet_service_get_type(), call.cancellable(), &raw,
        "g-connection", handles->bus.get(),
        "flags", SECRET_SERVICE_OPEN_SESSION,
        nullptr);
    if (service == nullptr) {
        auto error = call.error(raw, "cannot open the Secret Service");
        // A service that is there but refuses a session is still no store this process can use.
        return std::unexpected(KeychainError::unavailable(std::move(error.message)));
    }
    handles->service.reset(SECRET_SERVICE(service));
    return std::shared_ptr<SecretServiceConnection>(new SecretServiceConnection(std::move(handles), settings.call_timeout));
}

SecretServiceBackend::SecretServiceBackend(std::shared_ptr<SecretServiceConnection> connection, std::string service,
    std::string username)
    : m_connection(std::move(connection))
    , m_service(std::move(service))
    , m_username(std::move(username))
{
}

KeychainResult<std::optional<std::string>> SecretServiceBackend::get()
{
    std::lock_guard guard(m_connection->m_call_lock);
    BoundedCall call(m_connection->m_call_timeout);
    auto collection = default_collection(m_connection->m_handles->service.get(), call);
    if (!collection)
        return std::unexpected(std::move(collection.error()));
    auto attributes = entry_attributes(m_service, m_username);
    auto items = find_items(collection->get(), attributes.get(), true, call);
    if (!items)
        return std::unexpected(std::move(items.error()));
    for (GList* node = items->get(); node != nullptr; node = node->next) {
        SecretValue* value = secret_item_get_secret(SECRET_ITEM(node->data));
        if (value == nullptr)
            continue;
        gsize length = 0;
        gchar const* bytes = secret_value_get(value, &length);
        std::string secret(bytes, length);
        secret_value_unref(value);
        return secret;
    }
    return std::optional<std::string>();
}

KeychainResult<void> SecretServiceBackend::set(std::string_view secret)
{
    std::lock_guard guard(m_connection->m_call_lock);
    BoundedCall call(m_connection->m_call_timeout);
    auto collection = default_collection(m_connection->m_handles->service.get(), call);
    if (!collection)
        return std::unexpected(std::move(collection.error()));
    auto attributes = entry_attributes(m_service, m_username);
    SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
    GError* raw = nullptr;
    GObjectHandle<SecretItem> item(secret_item_create_sync(collection->get(), entry_schema(), attributes.get(), secret_item_label,
        value, SECRET_ITEM_CREATE_REPLACE, call.cancellable(), &raw));
    secret_value_unref(value);
    if (!item)
        return std::unexpected(call.error(raw, "cannot store the entry"));
    return {};
}

KeychainResult<void> SecretServiceBackend::remove()
{
    std::lock_guard guard(m_connection->m_call_lock);
    BoundedCall call(m_connection->m_call_timeout);
    auto collection = default_collection(m_connection->m_handles->service.get(), call);
    if (!collection)
        return std::unexpected(std::move(collection.error()));
    auto attributes = entry_attributes(m_service, m_username);
    auto items = find_items(collection->get(), attributes.get(), false, call);
    if (!items)
        return std::unexpected(std::move(items.error()));
    for (GList* node = items->get(); node != nullptr; node = node->next) {
        GError* raw = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(node->data), call.cancellable(), &raw))
            return std::unexpected(call.error(raw, "cannot remove the entry"));
    }
    return {};
}

}
