/*
 * Answers the pending-wipe query from the marker file, read from disk on each call, and passes the
 * weak updater pointer on to the update hook's factory.
 */
#include "desktop/session/session_commands.h"

#include "core/util/json.h"
#include "desktop/session/session_records.h"
#include "desktop/updater/update_commands.h"

namespace drive {

namespace commands {

CommandReply session_wipe(std::filesystem::path const& data_folder)
{
    auto marker = read_wipe_marker(data_folder);
    // A damaged marker also gives null here, just like a missing one.
    if (!marker)
        return "null";
    return write_json(OrderedJson(std::string(wipe_stage_text(marker->stage))));
}

}

std::function<void()> on_update_required(std::weak_ptr<Updater> updater) { return update_required_hook(std::move(updater)); }

}
