#include "desktop/shell/panic_hook.h"

#include "core/util/json.h"

namespace drive {

void report_panic(AppHost& host, FatalFailure const& failure, FatalHook const& replaced)
{
    FatalFailure reported = failure;
    if (reported.message.empty())
        reported.message = "panic";
    (void)host.emit("native-error", write_json(OrderedJson(fatal_failure_text(reported))));
    if (replaced)
        replaced(failure);
}

std::shared_ptr<PanicHook> install_panic_hook(AppHost& host)
{
    // The replaced hook is read and the new one installed in one step, so the chain never
    // loses a hook installed meanwhile.
    auto replaced = std::make_shared<FatalHook>();
    AppHost* target = &host;
    *replaced = install_fatal_hook([target, replaced](FatalFailure const& failure) { report_panic(*target, failure, *replaced); });
    return std::make_shared<PanicHook>(*replaced);
}

}
