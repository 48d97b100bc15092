#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/platform/cloudfiles/cf_backend.h"

namespace drive {

// The cloud-files layer over a plain folder, for tests: a registered root is the folder itself,
// and its placeholders are ordinary files carrying the same extended attributes as FUSE's
// backing tree (a file without its content is sparse at its size). No other process reaches the
// callbacks: they fire only when the test API below plays a reader, a deleting or a renaming
// process (with its pid), and the watcher reports what the test API changed or what a test
// reports itself. Every call is recorded, and any call can be made to fail.
class SimCloudFiles final : public CfBackend {
public:
    enum class Call : uint8_t {
        RegisterSyncRoot,
        UnregisterSyncRoot,
        ConnectSyncRoot,
        DisconnectSyncRoot,
        CreatePlaceholders,
        OpenPlaceholder,
        PlaceholderInfo,
        ConvertToPlaceholder,
        UpdatePlaceholder,
        RevertPlaceholder,
        SetPinState,
        HydratePlaceholder,
        DehydratePlaceholder,
        Execute,
        List,
        Attributes,
        Remove,
        Move,
        CreateFolders,
        OpenRead,
        Watch,
    };

    // One call as it was made. For Execute, the operation and its parameters (the bytes are not
    // kept); `failed` tells whether the call returned an error.
    struct Record {
        Call call = Call::Execute;
        std::filesystem::path path;
        CfOperationType operation = CfOperationType::TransferData;
        CfStatus status = cf_status_success;
        int64_t offset = 0;
        int64_t length = 0;
        bool failed = false;
    };

    explicit SimCloudFiles(Timeouts timeouts = {});
    ~SimCloudFiles() override;

    bool available() const override;

    Result<void> register_sync_root(std::filesystem::path const& folder, CfSyncRegistration const& registration) override;
    Result<void> unregister_sync_root(std::filesystem::path const& folder) override;
    Result<CfConnectionKey> connect_sync_root(std::filesystem::path const& folder, CfCallbacks callbacks,
        std::string context) override;
    Result<void> disconnect_sync_root(CfConnectionKey connection_key) override;
    Result<void> create_placeholders(std::filesystem::path const& parent, std::span<CfPlaceholderCreateInfo> entries) override;
    Result<CfPlaceholderHandle> open_placeholder(std::filesystem::path const& path) override;
    Result<std::optional<CfPlaceholderInfo>> placeholder_info(CfPlaceholderHandle const& handle) override;
    Result<void> convert_to_placeholder(CfPlaceholderHandle const& handle, std::string_view identity, bool mark_in_sync) override;
    Result<void> update_placeholder(CfPlaceholderHandle const& handle, CfUpdate const& update) override;
    Result<void> revert_placeholder(CfPlaceholderHandle const& handle) override;
    Result<void> set_pin_state(CfPlaceholderHandle const& handle, CfPinState state) override;
    Result<void> hydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length) override;
    Result<void> dehydrate_placeholder(CfPlaceholderHandle const& handle, int64_t offset, int64_t length) override;
    Result<void> execute(CfOperationInfo const& info, CfOperationParameters const& parameters) override;
    Result<std::vector<CfDirectoryEntry>> list(std::filesystem::path const& folder) override;
    Result<CfAttributes> attributes(std::filesystem::path const& path) override;
    Result<void> remove(std::filesystem::path const& path) override;
    Result<void> move(std::filesystem::path const& from, std::filesystem::path const& to) override;
    Result<void> create_folders(std::filesystem::path const& path) override;
    Result<UniqueFd> open_read(std::filesystem::path const& path) override;
    Result<CfWatch> watch(std::filesystem::path const& folder, CfWatchHandler handler) override;

    // --- Another process ---------------------------------------------------------------------

    // Reads like process `pid`: content not on disk asks the fetch callback and waits for it.
    // With `give_up`, a reader still waiting after that long is interrupted (cancel callback,
    // then a failure with EINTR's 0x80004005). A root that is not connected serves only what is
    // on disk.
    Result<std::string> user_read(std::filesystem::path const& path, int64_t offset, int64_t length, uint32_t pid,
        std::optional<std::chrono::milliseconds> give_up = std::nullopt);
    // Deletes (a file, link or empty folder) or renames (replacing, like rename(2)) like process
    // `pid`: placeholders ask the provider first; a refusal is 0x80070005.
    Result<void> user_delete(std::filesystem::path const& path, uint32_t pid);
    Result<void> user_rename(std::filesystem::path const& from, std::filesystem::path const& to, uint32_t pid);
    // Saves `bytes` as the whole content of the file (created plain when missing); a
    // placeholder's content becomes local and out of sync.
    Result<void> user_write(std::filesystem::path const& path, std::string_view bytes);
    Result<void> user_create_folder(std::filesystem::path const& path);
    // The pin choice a user makes with setfattr.
    Result<void> user_pin(std::filesystem::path const& path, CfPinState pin);
    // What a watcher of the folder would report; the user_ calls report their changes.
    void report(std::vector<std::filesystem::path> const& paths);

    // --- Faults and records ------------------------------------------------------------------

    void set_available(bool available);
    // The n-th TRANSFER_DATA with a success status from now on (1 is the next) fails with
    // `result` and writes nothing.
    void refuse_transfer_piece(int n, HResult result = hresult_fail);
    // Every call of that kind fails with `result`, recorded but without effect, until cleared.
    void fail_calls(Call call, HResult result);
    void clear_faults();

    std::vector<Record> records() const;
    // Only the records of one kind of call.
    std::vector<Record> records(Call call) const;
    void clear_records();

protected:
    Result<UniqueFd> prepare_tree(std::filesystem::path const& folder, CfSyncRegistration const& registration) override;
    Result<void> release_tree(Root& root) override;
    Result<void> start_connection(std::shared_ptr<Root> const& root, std::shared_ptr<Connection> const& connection) override;
    void stop_connection(Root& root, Connection& connection) override;
    void content_changed(Root& root, FileKey key, std::filesystem::path const& path) override;
    void attributes_changed(Root& root, FileKey key) override;

private:
    // Records the call, then runs `body` unless a failure is injected; a failure is recorded.
    template<typename Body>
    auto recorded(Call call, std::filesystem::path const& path, Body&& body) -> decltype(body());
    void mark_failed(size_t index);

    struct Placed {
        Resolved resolved;
        UniqueFd parent;
        std::string name;
    };
    Result<Placed> place(std::filesystem::path const& path);

    mutable std::mutex m_faults_lock;
    bool m_available = true;                         // guarded by m_faults_lock
    std::map<Call, HResult> m_failing;               // guarded by m_faults_lock
    std::optional<int> m_refused_piece;              // guarded by m_faults_lock; counts down
    HResult m_refused_piece_result = hresult_fail;   // guarded by m_faults_lock
    std::vector<Record> m_records;                   // guarded by m_faults_lock
};

}
