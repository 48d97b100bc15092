#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform/cloudfiles/cf_platform.h"

// A provider for the tests of the cloud-files layer: serves content by placeholder identity the
// way the real provider does (the whole file from offset 0 in pieces, on a thread of its own,
// one failure for the required range when anything goes wrong), answers deletes and renames, and
// records every callback. Fetches can be held back or failed.
namespace drive::test {

class TestProvider {
public:
    struct Fetch {
        CfCallbackInfo info;
        CfFetchDataParameters parameters;
    };
    struct Rename {
        CfCallbackInfo info;
        CfRenameParameters parameters;
    };
    struct Cancel {
        CfCallbackInfo info;
        CfCancelFetchDataParameters parameters;
    };

    explicit TestProvider(CfPlatform& platform)
        : m_platform(platform)
    {
    }
    TestProvider(TestProvider const&) = delete;
    TestProvider& operator=(TestProvider const&) = delete;
    ~TestProvider() { join(); }

    CfCallbacks callbacks()
    {
        CfCallbacks callbacks;
        callbacks.fetch_data = [this](CfCallbackInfo const& info, CfFetchDataParameters const& parameters) {
            on_fetch(info, parameters);
        };
        callbacks.cancel_fetch_data = [this](CfCallbackInfo const& info, CfCancelFetchDataParameters const& parameters) {
            std::lock_guard lock(m_lock);
            m_cancels.push_back({ info, parameters });
            m_changed.notify_all();
        };
        callbacks.notify_delete = [this](CfCallbackInfo const& info) {
            CfStatus status;
            {
                std::lock_guard lock(m_lock);
                m_deletes.push_back(info);
                status = m_deny_changes ? cf_status_access_denied : cf_status_success;
                m_changed.notify_all();
                if (m_ignore_changes)
                    return;
            }
            acknowledge(CfOperationType::AckDelete, info, status);
        };
        callbacks.notify_rename = [this](CfCallbackInfo const& info, CfRenameParameters const& parameters) {
            CfStatus status;
            {
                std::lock_guard lock(m_lock);
                m_renames.push_back({ info, parameters });
                status = m_deny_changes ? cf_status_access_denied : cf_status_success;
                m_changed.notify_all();
                if (m_ignore_changes)
                    return;
            }
            acknowledge(CfOperationType::AckRename, info, status);
        };
        callbacks.notify_dehydrate_completion = [this](CfCallbackInfo const& info) {
            std::lock_guard lock(m_lock);
            m_dehydrations.push_back(info);
            m_changed.notify_all();
        };
        return callbacks;
    }

    void set_content(std::string identity, std::string bytes)
    {
        std::lock_guard lock(m_lock);
        m_content[std::move(identity)] = std::move(bytes);
    }
    void set_deny_changes(bool deny)
    {
        std::lock_guard lock(m_lock);
        m_deny_changes = deny;
    }
    // Deletes and renames are recorded and never answered.
    void set_ignore_changes(bool ignore)
    {
        std::lock_guard lock(m_lock);
        m_ignore_changes = ignore;
    }
    // Fetches wait before their first piece until release(); `after_pieces` lets that many
    // pieces through first.
    void hold(size_t after_pieces = 0)
    {
        std::lock_guard lock(m_lock);
        m_held = true;
        m_pieces_before_hold = after_pieces;
    }
    void release()
    {
        std::lock_guard lock(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    // Fetches are answered with nothing at all (a provider that hangs).
    void set_silent(bool silent)
    {
        std::lock_guard lock(m_lock);
        m_silent = silent;
    }
    void set_piece_size(size_t size) { m_piece_size = size; }

    // Waits until `condition` holds over this provider's records, at most 10 s.
    template<typename Condition>
    bool wait_for(Condition condition)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return condition(*this); });
    }

    // Records; read them under wait_for's lock or after join().
    std::vector<Fetch> fetches() const
    {
        std::lock_guard lock(m_lock);
        return m_fetches;
    }
    std::vector<CfCallbackInfo> deletes() const
    {
        std::lock_guard lock(m_lock);
        return m_deletes;
    }
    std::vector<Rename> renames() const
    {
        std::lock_guard lock(m_lock);
        return m_renames;
    }
    std::vector<Cancel> cancels() const
    {
        std::lock_guard lock(m_lock);
        return m_cancels;
    }
    std::vector<CfCallbackInfo> dehydrations() const
    {
        std::lock_guard lock(m_lock);
        return m_dehydrations;
    }
    // Results of the TRANSFER_DATA calls sent, in order (true: accepted).
    std::vector<bool> piece_results() const
    {
        std::lock_guard lock(m_lock);
        return m_piece_results;
    }
    size_t finished_fetches() const
    {
        std::lock_guard lock(m_lock);
        return m_finished;
    }

    // Unlocked views for wait_for conditions.
    std::vector<Fetch> const& fetches_locked() const { return m_fetches; }
    std::vector<CfCallbackInfo> const& deletes_locked() const { return m_deletes; }
    std::vector<Rename> const& renames_locked() const { return m_renames; }
    std::vector<Cancel> const& cancels_locked() const { return m_cancels; }
    std::vector<CfCallbackInfo> const& dehydrations_locked() const { return m_dehydrations; }
    size_t finished_locked() const { return m_finished; }

    // Lets held fetches go and waits for every fetch thread.
    void join()
    {
        release();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_lock);
            threads.swap(m_threads);
        }
        for (auto& thread : threads)
            thread.join();
    }

private:
    void acknowledge(CfOperationType type, CfCallbackInfo const& info, CfStatus status)
    {
        CfOperationInfo operation { type, info.connection_key, info.transfer_key, info.request_key };
        CfOperationParameters parameters;
        parameters.completion_status = status;
        (void)m_platform.execute(operation, parameters);
    }

    void on_fetch(CfCallbackInfo const& info, CfFetchDataParameters const& parameters)
    {
        std::lock_guard lock(m_lock);
        m_fetches.push_back({ info, parameters });
        m_changed.notify_all();
        m_threads.emplace_back([this, info, parameters] { serve(info, parameters); });
    }

    void serve(CfCallbackInfo const& info, CfFetchDataParameters const& parameters)
    {
        CfOperationInfo operation { CfOperationType::TransferData, info.connection_key, info.transfer_key, info.request_key };
        std::string content;
        bool found;
        {
            std::unique_lock lock(m_lock);
            if (m_silent)
                return;
            auto it = info.identity ? m_content.find(*info.identity) : m_content.end();
            found = it != m_content.end();
            if (found)
                content = it->second;
        }
        bool failed = !found;
        size_t offset = 0;
        size_t sent_pieces = 0;
        while (!failed && offset < content.size()) {
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [&] { return !m_held || sent_pieces < m_pieces_before_hold; });
            }
            size_t length = std::min(m_piece_size, content.size() - offset);
            CfOperationParameters piece;
            piece.buffer = std::span(reinterpret_cast<uint8_t const*>(content.data()) + offset, length);
            piece.offset = static_cast<int64_t>(offset);
            piece.length = static_cast<int64_t>(length);
            bool accepted = m_platform.execute(operation, piece).has_value();
            {
                std::lock_guard lock(m_lock);
                m_piece_results.push_back(accepted);
            }
            failed = !accepted;
            offset += length;
            sent_pieces++;
        }
        if (failed) {
            CfOperationParameters failure;
            failure.completion_status = cf_status_unsuccessful;
            failure.offset = parameters.required_offset;
            failure.length = parameters.required_length;
            (void)m_platform.execute(operation, failure);
        }
        std::lock_guard lock(m_lock);
        m_finished++;
        m_changed.notify_all();
    }

    CfPlatform& m_platform;
    size_t m_piece_size = 1 << 20;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_content; // guarded by m_lock
    bool m_deny_changes = false;                  // guarded by m_lock
    bool m_ignore_changes = false;                // guarded by m_lock
    bool m_held = false;                          // guarded by m_lock
    size_t m_pieces_before_hold = 0;              // guarded by m_lock
    bool m_silent = false;                        // guarded by m_lock
    std::vector<Fetch> m_fetches;                 // guarded by m_lock
    std::vector<CfCallbackInfo> m_deletes;        // guarded by m_lock
    std::vector<Rename> m_renames;                // guarded by m_lock
    std::vector<Cancel> m_cancels;                // guarded by m_lock
    std::vector<CfCallbackInfo> m_dehydrations;   // guarded by m_lock
    std::vector<bool> m_piece_results;            // guarded by m_lock
    size_t m_finished = 0;                        // guarded by m_lock
    std::vector<std::thread> m_threads;           // guarded by m_lock
};

}
