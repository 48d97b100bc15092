/*
 * Answers for a computer without a cloud-files layer: the object holds no state, reports itself
 * unavailable, refuses attachment, and treats lookups as if no root had ever been connected.
 */
#include "desktop/cloudfiles/sync_roots.h"

namespace drive {

namespace {

class UnavailableSyncRoots final : public SyncRoots {
public:
    bool is_available() override { return false; }
    Result<void> attach_sync_root(std::string const&, std::string const&, std::shared_ptr<StreamStore>,
        std::filesystem::path const&, std::filesystem::path const&) override
    {
        // No root is recorded here, which is why the lookups below can answer "unknown_domain"
        // without consulting a table.
        return fail(CoreError::invalid_value("on-demand drives are not available on this computer"));
    }
    std::vector<ConnectedRoot> connected_roots() override { return {}; }
    Result<std::filesystem::path> root_folder(std::string const&) override { return fail(CoreError::not_found("unknown_domain")); }
    Result<void> unregister_sync_root(std::string const&, std::filesystem::path const&) override
    {
        return fail(CoreError::not_found("unknown_domain"));
    }
    // Succeeds, unlike its neighbours: nothing is ever connected, and the interface counts
    // detaching an unconnected key as no error.
    Result<void> detach_sync_root(std::string const&) override { return {}; }
    Result<void> evict_subtree(std::string const&, std::optional<std::string> const&) override
    {
        return fail(CoreError::not_found("unknown_domain"));
    }
    Result<void> spawn_apply(std::string const&) override { return fail(CoreError::not_found("unknown_domain")); }
};

}

std::shared_ptr<SyncRoots> unavailable_sync_roots() { return std::make_shared<UnavailableSyncRoots>(); }

}
