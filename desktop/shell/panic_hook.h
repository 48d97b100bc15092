#pragma once

// Fatal errors reach the web client: report_panic sends "native-error" with
// "<message> at <file>:<line>" and then hands the failure to the hook it replaced, which still
// writes the report to standard error.

#include <memory>

#include "desktop/platform/fatal_error.h"
#include "desktop/platform/host/app_host.h"

namespace drive {

void report_panic(AppHost& host, FatalFailure const& failure, FatalHook const& replaced);

// While this lives, report_panic is the fatal-error hook; it puts the replaced hook back when
// destroyed. The shell keeps it as a shared state of the host, so it goes with the host.
class PanicHook {
public:
    explicit PanicHook(FatalHook replaced)
        : m_replaced(std::move(replaced))
    {
    }
    ~PanicHook() { install_fatal_hook(m_replaced); }
    PanicHook(PanicHook const&) = delete;
    PanicHook& operator=(PanicHook const&) = delete;

private:
    FatalHook const m_replaced;
};

std::shared_ptr<PanicHook> install_panic_hook(AppHost& host);

}
