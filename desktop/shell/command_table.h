#pragma once

// The web client's 46 commands: one dispatcher over a table of rows, each with its name, where
// it runs and how its parameters are read. Injected parameters (`app`, `state`, `drops`,
// `links`) are read before the JSON arguments, in the row's order; the first one that cannot be
// read rejects the call with a text naming the command and the key, and nothing runs.
//
// Quick rows run to completion on the thread that delivers the call (the main thread). Task rows
// hand the whole call to the host's TaskPool and return at once; their reads, bodies and replies
// happen on a pool thread, never on the main thread. drop_read claims its id on the main thread
// and reads the file on the pool. Replies are compact JSON, records with their keys in a fixed
// order; failures are rejections holding the error's text as a JSON string.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/platform/host/app_host.h"
#include "desktop/sync/sync_commands.h"

namespace drive {

enum class CommandPlace : uint8_t { Main, Task };

struct CommandRow {
    std::string_view name;
    CommandPlace place;
};

// The 46 rows, in table order.
std::span<CommandRow const> command_rows();

// Handles one call of the web client: false (the reply untouched) for a name that is not in the
// table, compared byte for byte; true otherwise, for a task as soon as it is queued.
bool invoke_handler(AppHost& host, HostCall const& call, std::shared_ptr<CallReply> reply);

// Runs `body` on the host's TaskPool and answers `reply` with its outcome; a body that ends
// through fatal_error rejects the call with failed_task_text(command).
void run_task(AppHost& host, std::string command, std::shared_ptr<CallReply> reply, std::function<CommandReply()> body);

// The rejection of a call whose task failed.
std::string failed_task_text(std::string_view command);

}
