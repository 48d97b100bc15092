#pragma once

// The updater's view of its neighbours, over the real ones: the application host and the sync
// service.

#include <memory>
#include <string>
#include <vector>

#include "desktop/sync/sync_service.h"
#include "desktop/updater/updater_neighbours.h"

namespace drive {

class AppHost;

// The process's command line after the program path, as it started; a shared state of the host,
// so that a restart into a new version passes the same arguments on.
struct ProgramArguments {
    std::vector<std::string> arguments;
};

class HostUpdateHost final : public UpdateHost {
public:
    explicit HostUpdateHost(AppHost& host)
        : m_host(host)
    {
    }
    // Never waits: the host's emit does not.
    void emit(std::string_view event, std::string const& payload) override;
    // Stops the relay, then starts the installed version with the same arguments. Only returns
    // when that cannot be done; the process then goes on as it was.
    void restart() override;

private:
    AppHost& m_host;
};

class ServiceUpdateSync final : public UpdateSync {
public:
    explicit ServiceUpdateSync(std::weak_ptr<SyncService> service)
        : m_service(std::move(service))
    {
    }
    void wait_for_workers(std::chrono::milliseconds timeout) override;
    void stop_sync_and_wait(std::chrono::milliseconds timeout) override;
    void start() override;

private:
    std::weak_ptr<SyncService> const m_service;
};

}
