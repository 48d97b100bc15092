/*
 * Takes a process from its settings to its exit code. run_app builds the context on a helper
 * thread, makes the host from it, lets configure_host register states and handlers, then enters
 * the host's loop, whose start callback runs setup_app. The parts meet in the host's states:
 * objects are registered there by type, and the menu handler looks its services up only when it is
 * called. Order matters throughout, because later steps use what earlier ones registered. A failed
 * context, host or setup ends the process.
 */
#include "desktop/shell/app.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <pthread.h>

#include "desktop/cache/cache_reporter.h"
#include "desktop/platform/fatal_error.h"
#include "desktop/platform/host/page_calls.h"
#include "desktop/shell/command_table.h"
#include "desktop/shell/core_services.h"
#include "desktop/shell/deep_links.h"
#include "desktop/shell/drops.h"
#include "desktop/shell/launch_at_login.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/notifications.h"
#include "desktop/shell/panic_hook.h"
#include "desktop/shell/preferences.h"
#include "desktop/shell/task_pool.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/update_adapters.h"

namespace drive {

namespace {

// That is 8388608 bytes. The fatal text in build_context spells the size out as well, so the two
// change together.
constexpr size_t context_stack_bytes = 8 * 1024 * 1024;

// Lives on build_context's stack and is shared with the thread by address, which holds only
// because build_context joins the thread before it returns. The result stays empty until the
// thread stores one.
struct ContextJob {
    std::function<Result<GeneratedContext>()> const* build;
    std::optional<Result<GeneratedContext>> result;
};

void* build_context_thread(void* argument)
{
    // Linux allows 15 characters for a thread name; this one has 12.
    pthread_setname_np(pthread_self(), "make-context");
    auto* job = static_cast<ContextJob*>(argument);
    job->result = (*job->build)();
    return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
Result<GeneratedContext> build_context(std::function<Result<GeneratedContext>()> const& build)
{
    ContextJob job { &build, std::nullopt };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    // pthread_create returns the error number itself and does not set errno, so the return value
    // is what gets tested.
    int made = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (made != 0)
        fatal_error("unable to create thread with 8MiB stack");
    // Besides keeping job alive long enough, the join makes the thread's write to result visible
    // here, so the optional is filled when it is read below.
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}

Result<GeneratedContext> generate_program_context()
{
    return generate_context(embedded_table_web_files(embedded_web_files()));
}

GtkHostSettings gtk_host_settings(GeneratedContext const& context)
{
    auto const& configuration = context.configuration;
    GtkHostSettings settings;
    settings.application_id = configuration.identity.identifier;
    // The configuration must list at least one window: front() on an empty list is undefined.
    auto const& window = configuration.windows.front();
    settings.title = window.title;
    settings.width = static_cast<int>(window.width);
    settings.height = static_cast<int>(window.height);
    settings.min_width = static_cast<int>(window.min_width);
    settings.min_height = static_cast<int>(window.min_height);
    settings.window_icon = context.default_window_icon;
    settings.page.start_path = "/" + window.page;
    // The callback copies the policy but holds the files by plain pointer, which is why the
    // context has to outlive the host.
    settings.page.serve = [files = context.files.get(), policy = configuration.security_policy](std::string_view path) {
        return files->answer(path, policy);
    };
    settings.page.navigation.frame_origins = { configuration.office_origin };
    settings.page.navigation.form_origins = { configuration.gateway_origin };
    if (auto opener = context.access.module_scopes.find("opener"); opener != context.access.module_scopes.end())
        settings.page.navigation.opener_scope = opener->second;
    return settings;
}

// The handlers capture the host by reference, so it must outlive them. run_app keeps it in a frame
// that never unwinds.
void configure_host(AppHost& host, std::vector<std::string> const& arguments)
{
    // 2: the facilities, in order.
    for (auto facility : { HostFacility::SingleInstance, HostFacility::LaunchAtLogin, HostFacility::SelfUpdate,
             HostFacility::DeepLinks, HostFacility::Opener, HostFacility::Notifications })
        host.register_facility(facility);
    // 3: the states handlers rely on before setup.
    host.states().manage(std::make_shared<DeepLinks>());
    host.states().manage(std::make_shared<Drops>());
    host.states().manage(std::make_shared<Lifecycle>());
    host.states().manage(std::make_shared<TaskPool>());
    host.states().manage(std::make_shared<CacheReporter>());
    // Drops the program path: { "tarvik-drive", "a.pdf" } leaves { "a.pdf" }. An empty command
    // line gives an offset of 0, so begin() never moves past end().
    host.states().manage(std::make_shared<ProgramArguments>(
        ProgramArguments { std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()) }));
    // 4: the handlers.
    host.set_menu_handler([&host](std::string const& id) {
        auto services = host.states().find<ShellServices>();
        handle_menu_event(host, services.get(), id);
    });
    host.set_close_handler([&host] { return handle_window_event(host); });
    host.set_exit_handler([&host](int code) { return handle_run_event(host, code); });
    host.set_call_handler([&host](HostCall const& call, std::shared_ptr<CallReply> reply) {
        return invoke_handler(host, call, std::move(reply));
    });
    host.set_second_instance_handler([&host](std::vector<std::string> const& arguments, std::string const& folder) {
        handle_second_instance(host, arguments, folder);
    });
}

Result<void> setup_app(AppHost& host, RunSettings const& settings)
{
    // 1.
    host.states().manage(install_panic_hook(host));
    // 2, 3.
    auto state = TRY(build_core_state(host, settings.core));
    // Has to precede init_tray, which is handed whatever ShellServices the states hold at that
    // moment.
    register_core_state(host, state);
    // 4, 5: the updater sends "update://status" through the host itself.
    TRY(init_tray(host, host.states().find<ShellServices>(), state->notifications));
    // 6.
    HostLaunchControl launch(host);
    apply_launch_at_login(launch, *state->preferences);
    // 7.
    auto const& arguments = settings.arguments;
    // The match is exact and case-sensitive: "--Hidden" still shows the window.
    if (std::find(arguments.begin(), arguments.end(), "--hidden") == arguments.end())
        show_main_window(host);
    // 8.
    state->updater->start();
    // 9.
    TRY(setup_deep_links(host));
    // 10.
    if (auto drops = host.states().find<Drops>())
        accept_dropped_paths(host, *drops, std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
    if (settings.after_setup)
        settings.after_setup(host, state);
    return {};
}

void run_app(RunSettings settings)
{
    auto context = build_context(settings.context);
    if (!context) {
        std::fprintf(stderr, "tarvik-drive: the generated application context failed during creation: %s\n",
            context.error().to_string().c_str());
        // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output
        // is pushed out by hand first.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(fatal_exit_status);
    }
    // This frame lasts until the process ends (run_app never returns), and so does the context
    // the host reads.
    GeneratedContext const& generated = *context;
    auto host = settings.make_host(generated);
    if (!host)
        fatal_error("failed to build Tarvik Drive");
    // The aliasing constructor with an empty owner makes a shared_ptr that points at the access
    // tables without owning them. Nothing is freed when the last copy goes; the context in this
    // frame keeps the tables alive.
    host->states().manage(std::make_shared<PageCalls>(std::shared_ptr<AccessTables const>(std::shared_ptr<void>(), &generated.access),
        generated.configuration.identity.version_text));
    configure_host(*host, settings.arguments);
    if (settings.before_run)
        settings.before_run(*host);
    AppHost* target = host.get();
    // run blocks until the loop ends, so capturing settings by reference is sound. The callback
    // returns nothing, hence a setup error turns into a fatal error here.
    int code = host->run([target, &settings] {
        if (auto ready = setup_app(*target, settings); !ready)
            fatal_error(ready.error().to_string());
    });
    // Threads that were only told to stop (long polls, a sync stop past its limit) may still
    // run: the process ends here without tearing down what they use.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}
