#pragma once

// Reading a web-client call's parameters by key and type. The first parameter that cannot be
// read ends the call with a text that names the command and the key:
//   invalid args `<key>` for command `<name>`: <why>
// A key that is missing and a key holding null read the same: none for the optional types, an
// error for the others. A call that came with a raw body instead of a JSON object has no
// arguments to read, so only commands without JSON arguments can run on it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "desktop/platform/host/call_reply.h"
#include "desktop/sync/cache_data.h"
#include "desktop/sync/sync_config.h"
#include "desktop/session/session_records.h"
#include "desktop/updater/channel.h"
#include "desktop/shell/tray_labels.h"

namespace drive {

template<typename T>
using ArgResult = std::expected<T, std::string>;

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view why);
// An injected state (`state`, `drops`, `links`) that is not registered yet.
std::string unregistered_state_text(std::string_view command, std::string_view key);

class CommandArgs {
public:
    // Parses the call's body once; a raw or unreadable body is remembered and reported at the
    // first key read.
    explicit CommandArgs(HostCall const& call);

    std::string const& command() const { return m_command; }

    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<bool> boolean(std::string_view key) const;
    ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    ArgResult<std::optional<bool>> optional_boolean(std::string_view key) const;
    ArgResult<std::optional<int64_t>> optional_int64(std::string_view key) const;
    ArgResult<std::vector<std::string>> texts(std::string_view key) const;
    ArgResult<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;
    ArgResult<WebSession> web_session(std::string_view key) const;
    ArgResult<Limits> limits(std::string_view key) const;
    ArgResult<Switches> switches(std::string_view key) const;
    ArgResult<TrayLabels> tray_labels(std::string_view key) const;
    ArgResult<Channel> channel(std::string_view key) const;
    ArgResult<CacheKind> cache_kind(std::string_view key) const;

    // The argument object, for bodies that read it themselves; an error when there is none.
    ArgResult<Json const*> object(std::string_view first_key) const;

private:
    // The value under `key`: null when missing or null; an error when there is no object.
    ArgResult<Json const*> find(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view why) const;
    std::string wrong_type(std::string_view key, Json const& value, std::string_view expected) const;

    std::string m_command;
    std::optional<Json> m_arguments;  // the object, when the body was one
    std::string m_body_problem;       // why there is none
};

}
