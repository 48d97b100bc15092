/*
 * Writes an UpdateStatus as JSON text. Four keys are present in every status, and the active
 * alternative of the phase variant then adds its own, so a reader looks at "phase" to know which
 * others to expect.
 */
#include "desktop/updater/update_status.h"

#include "core/util/json.h"

namespace drive {

namespace {

// Joins the lambdas into one visitor. There is no catch-all among them, so a new phase does not
// compile until it is handled.
template<typename... Functions>
struct Overloaded : Functions... {
    using Functions::operator()...;
};

}

std::string_view phase_name(UpdatePhase const& phase)
{
    // Indexed by the variant's position, so the order must follow UpdatePhase. The assertion
    // catches a missing name, not two swapped ones.
    static constexpr std::string_view names[] = { "disabled", "idle", "checking", "upToDate", "downloading", "ready",
        "manual", "installing", "failed" };
    static_assert(std::size(names) == std::variant_size_v<UpdatePhase>);
    return names[phase.index()];
}

std::string UpdateStatus::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["currentVersion"] = current_version;
    json["channel"] = channel_name(channel);
    // Written as null before the first check, so the key is never absent.
    json["lastCheckedAt"] = last_checked_at ? OrderedJson(*last_checked_at) : OrderedJson(nullptr);
    json["phase"] = phase_name(phase);
    std::visit(Overloaded {
                   [](phase::Disabled const&) { },
                   [](phase::Idle const&) { },
                   [](phase::Checking const&) { },
                   [](phase::UpToDate const&) { },
                   [&](phase::Downloading const& downloading) { json["version"] = downloading.version; },
                   [&](phase::Ready const& ready) {
                       json["version"] = ready.version;
                       json["notes"] = ready.notes;
                       json["required"] = ready.required;
                       json["rollback"] = ready.rollback;
                   },
                   [&](phase::Manual const& manual) {
                       json["version"] = manual.version;
                       json["required"] = manual.required;
                   },
                   [&](phase::Installing const& installing) { json["version"] = installing.version; },
                   [&](phase::Failed const& failed) { json["message"] = failed.message; },
               },
        phase);
    return write_json(json);
}

}
