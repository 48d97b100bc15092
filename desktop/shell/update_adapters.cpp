/*
 * Carries the updater's calls over to the application host and the sync service, which is held
 * weakly, so that a call does nothing once the service is gone.
 */
#include "desktop/shell/update_adapters.h"

#include <cstdio>

#include "desktop/platform/host/app_host.h"
#include "desktop/platform/self_install.h"
#include "desktop/shell/core_state.h"
#include "desktop/shell/overlay_server.h"

namespace drive {

void HostUpdateHost::emit(std::string_view event, std::string const& payload)
{
    (void)m_host.emit(std::string(event), payload);
}

void HostUpdateHost::restart()
{
    if (auto state = m_host.states().find<CoreState>(); state && state->overlay_server)
        state->overlay_server->stop();
    auto arguments = m_host.states().find<ProgramArguments>();
    // A successful exec replaces the process without flushing stdio, so text still in the buffers
    // would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    auto error = SelfInstall::of_running_program().exec_current(arguments ? arguments->arguments : std::vector<std::string> {});
    std::fprintf(stderr, "tarvik-drive: the installed version could not be started: %s\n", error.to_string().c_str());
}

void ServiceUpdateSync::wait_for_workers(std::chrono::milliseconds timeout)
{
    if (auto service = m_service.lock())
        service->wait_for_workers(timeout);
}

void ServiceUpdateSync::stop_sync_and_wait(std::chrono::milliseconds timeout)
{
    // The qualified name picks the free function; unqualified, the call would find this method
    // itself.
    if (auto service = m_service.lock())
        drive::stop_sync_and_wait(service, timeout);
}

void ServiceUpdateSync::start()
{
    if (auto service = m_service.lock())
        service->start();
}

}
