#include "desktop/shell/task_commands.h"

#include "core/manifest/content_manifest.h"
#include "core/util/json.h"
#include "desktop/session/session_store.h"
#include "desktop/sync/device_wipe.h"
#include "desktop/sync/reconcile.h"
#include "desktop/sync/sync_service.h"

namespace drive::commands {

namespace {

std::string json_text(std::string const& text)
{
    return write_json(OrderedJson(text));
}

// A token, or null for none and for the empty text: the web client treats any string as a
// token it may send.
std::string token_reply(std::optional<std::string> const& token)
{
    if (!token || token->empty())
        return "null";
    return json_text(*token);
}

CommandReply token_or_held(SessionStore& session, Result<std::string> const& token)
{
    if (token)
        return token_reply(*token);
    if (token.error().is(CoreError::Kind::SignedOut))
        return "null";
    return token_reply(session.cached_access_token());
}

}

CommandReply session_adopt(SessionStore& session, SyncService& service, std::string const& refresh_token)
{
    bool adopted = session.adopt(refresh_token);
    if (adopted)
        service.start();
    return adopted ? "true" : "false";
}

CommandReply session_token(SessionStore& session)
{
    return token_or_held(session, session.token());
}

CommandReply session_refresh(SessionStore& session, std::optional<std::string> const& stale)
{
    // The caller asks because the token it holds was refused or is about to be: answering that
    // token again (or null, which reads as "no token" rather than "failed") would have the page
    // resend a refused request, or treat an offline service as the end of the session.
    auto token = session.refresh(stale.value_or(std::string()));
    if (!token)
        return std::unexpected(token.error().to_string());
    if (token->empty())
        return std::unexpected(std::string("the refresh gave no access token"));
    return json_text(*token);
}

CommandReply session_clear(SessionStore& session, SyncService& service)
{
    session.clear();
    service.stop_all(SyncReason::None);
    reset_providers(service);
    return "null";
}

CommandReply chunk_file(std::string const& path)
{
    auto manifest = chunk_and_hash_file(path);
    if (!manifest)
        return std::unexpected(manifest.error().to_string());
    return write_json(manifest_to_json(*manifest));
}

CommandReply device_name()
{
    return json_text(device_display_name());
}

}
