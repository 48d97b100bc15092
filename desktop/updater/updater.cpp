/*
 * Runs self-update in the background. The schedule, a channel change or a direct call leads to
 * check_now(), which gets an outcome from check_for_update() and stores it under m_state_lock. A
 * downloaded package then waits in m_state.pending until run_update_install() or install_pending()
 * moves it out, so at most one of them installs it. Network requests, installation and
 * announcements happen with m_state_lock released; `busy` keeps checks from overlapping, and
 * channel_generation shows a check that the channel changed while it ran.
 */
#include "desktop/updater/updater.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "core/util/time.h"

namespace drive {

namespace {

std::string_view trimmed(std::string_view text)
{
    // The cast is needed because isspace() is undefined for a negative char. The result is a view
    // into `text` and must not outlive it.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

template<typename Phase>
bool holds(UpdatePhase const& phase) { return std::holds_alternative<Phase>(phase); }

}

uint64_t install_delay_seconds(std::string_view install_id)
{
    std::string digits;
    for (char c : install_id) {
        if (c != '-')
            digits += c;
    }
    if (digits.size() <= 24)
        return 0;
    // An id of 32 digits is judged by its last 8: the ending 00000fa0 is 4000, and 4000 % 1800
    // gives 400 seconds.
    std::string_view rest = std::string_view(digits).substr(24);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 16);
    // from_chars() stops at the first character that is not a hexadecimal digit, so the end must
    // be reached too; `12g4` would otherwise count as 0x12.
    if (error != std::errc() || end != rest.data() + rest.size())
        return 0;
    return value % 1800;
}

std::shared_ptr<Updater> Updater::create(std::shared_ptr<UpdateHost> host, std::string api_base, std::string current_version,
    std::shared_ptr<UpdatePreferences> preferences, std::shared_ptr<UpdateSync> sync, UpdaterSettings settings)
{
    return std::shared_ptr<Updater>(new Updater(std::move(host), std::move(api_base), std::move(current_version),
        std::move(preferences), std::move(sync), std::move(settings)));
}

// m_installer is built from m_settings, so m_settings must stay declared before it in the class:
// members are built in declaration order.
Updater::Updater(std::shared_ptr<UpdateHost> host, std::string api_base, std::string current_version,
    std::shared_ptr<UpdatePreferences> preferences, std::shared_ptr<UpdateSync> sync, UpdaterSettings settings)
    : m_host(std::move(host))
    , m_api_base(std::move(api_base))
    , m_current_version(std::move(current_version))
    , m_preferences(std::move(preferences))
    , m_sync(std::move(sync))
    , m_settings(std::move(settings))
    , m_installer(m_settings.installer ? *m_settings.installer : SelfInstall::of_running_program())
    , m_threads(std::make_shared<BackgroundThreads>())
{
    if (trimmed(m_settings.public_key).empty())
        m_state.phase = phase::Disabled {};
    else
        m_state.phase = phase::Idle {};
}

UpdateStatus Updater::status_locked() const
{
    return UpdateStatus { m_current_version, m_preferences->snapshot().channel, m_state.last_checked_at, m_state.phase };
}

UpdateStatus Updater::status() const
{
    std::lock_guard lock(m_state_lock);
    return status_locked();
}

void Updater::announce()
{
    // status() takes m_state_lock, so a caller still holding it would deadlock. The snapshot shows
    // the phase as it stands now, which another thread may have changed since the caller set it.
    auto snapshot = status();
    m_host->emit("update://status", snapshot.to_json());
    std::lock_guard lock(m_listeners_lock);
    for (auto const& listener : m_listeners)
        listener(snapshot);
}

void Updater::set_status(UpdatePhase phase)
{
    {
        std::lock_guard lock(m_state_lock);
        m_state.phase = std::move(phase);
    }
    announce();
}

void Updater::on_status(UpdateStatusListener listener)
{
    std::lock_guard lock(m_listeners_lock);
    m_listeners.push_back(std::move(listener));
}

std::optional<std::string> Updater::ready_version() const
{
    std::lock_guard lock(m_state_lock);
    if (auto const* ready = std::get_if<phase::Ready>(&m_state.phase))
        return ready->version;
    return std::nullopt;
}

std::optional<std::string> updater_ready_version(Updater const& updater) { return updater.ready_version(); }

void Updater::check_in_background()
{
    // The captured handle keeps the updater alive until the check returns, even if every other
    // owner lets go earlier.
    BackgroundThreads::start(m_threads, "update-check", [self = shared_from_this()] { self->check_now(); });
}

void Updater::install_in_background()
{
    BackgroundThreads::start(m_threads, "update-install", [self = shared_from_this()] { self->run_update_install(); });
}

void Updater::set_channel(Channel channel)
{
    // The channel is saved before the generation is bumped. A check that ends in between leaves
    // `ready`, which the block below drops; one that ends later sees the new generation and judges
    // its offer again. In the opposite order a check could be judged by the old channel and keep
    // its package.
    if (auto saved = m_preferences->set_channel(channel); !saved)
        std::fprintf(stderr, "tarvik-drive: the update channel could not be saved: %s\n", saved.error().message().c_str());
    std::optional<PendingUpdate> dropped;
    {
        std::lock_guard lock(m_state_lock);
        ++m_state.channel_generation;
        if (!holds<phase::Disabled>(m_state.phase) && !holds<phase::Installing>(m_state.phase)) {
            dropped = std::move(m_state.pending);
            // A moved-from optional still holds a value, so without the reset the slot would look
            // as if a package were waiting.
            m_state.pending.reset();
            m_state.phase = phase::Idle {};
        }
    }
    dropped.reset(); // the package's memory goes outside the lock
    announce();
    check_in_background();
}

Result<UpdaterFacility> Updater::facility(std::string endpoint) const
{
    UpdaterFacility::Builder builder;
    builder.endpoint(std::move(endpoint))
        .public_key(std::string(trimmed(m_settings.public_key)))
        .target(m_settings.target)
        .timeout(m_settings.request_timeout)
        .stall_window(m_settings.stall_window)
        .installer(m_installer)
        .user_agent("tarvik-drive-updater/" + m_current_version);
    return std::move(builder).build();
}

Updater::CheckOutcome Updater::check_for_update()
{
    if (trimmed(m_settings.public_key).empty())
        return { phase::Disabled {}, std::nullopt, std::nullopt };
    // One snapshot serves both the address and the judgement of the offer, so the two use the same
    // channel even if it changes meanwhile.
    auto preferences = m_preferences->snapshot();
    auto url = update_check_url(m_api_base, m_settings.target, m_current_version, preferences.channel, preferences.install_id);
    if (!url)
        return { phase::Failed { std::string(rejection_name(url.error())) }, std::nullopt, std::nullopt };
    set_status(phase::Checking {});

    auto failed = [](CoreError const& error) { return CheckOutcome { phase::Failed { error.message() }, std::nullopt, std::nullopt }; };
    auto facility = this->facility(*url);
    if (!facility)
        return failed(facility.error());
    auto release = facility->check();
    if (!release)
        return failed(release.error());
    if (!*release)
        return { phase::UpToDate {}, std::nullopt, std::nullopt };
    auto offer = read_offer((*release)->manifest);
    if (!offer)
        return failed(offer.error());
    if (should_install_offer(m_current_version, *offer, (*release)->package_url, preferences.channel))
        return { phase::UpToDate {}, std::nullopt, std::nullopt };

    set_status(phase::Downloading { offer->version });
    auto bytes = facility->download(**release);
    if (!bytes)
        return failed(bytes.error());
    // `ready` copies the offer's fields, so it must be built before the offer is moved into the
    // outcome. Nothing is stored here: check_now() decides whether the package is kept.
    phase::Ready ready { offer->version, offer->notes, offer->required, offer->rollback };
    return { ready, PendingUpdate { std::move(**release), std::move(*bytes) }, std::move(*offer) };
}

void Updater::check_now()
{
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_state_lock);
        auto const& phase = m_state.phase;
        // The phase alone is not enough: set_channel() can put `idle` in place of `downloading`
        // while a check still runs, and only `busy` then stops a second one.
        if (m_state.busy || holds<phase::Disabled>(phase) || holds<phase::Ready>(phase) || holds<phase::Installing>(phase))
            return;
        m_state.busy = true;
        generation = m_state.channel_generation;
    }
    auto outcome = check_for_update();
    bool install_now = false;
    std::optional<PendingUpdate> replaced;
    {
        // One hold: the check's end, its stamp, its package and its final phase, so that no
        // second check can slip in between and no package is held without `ready`.
        std::lock_guard lock(m_state_lock);
        m_state.busy = false;
        m_state.last_checked_at = now_ms();
        if (auto const* ready = std::get_if<phase::Ready>(&outcome.phase)) {
            bool still_wanted = true;
            // If generation 4 was noted at the start and 5 is found now, the channel changed
            // during the check and the offer is judged again by the present one. With equal
            // numbers the first judgement stands.
            if (m_state.channel_generation != generation) {
                auto channel = m_preferences->snapshot().channel;
                still_wanted = !should_install_offer(m_current_version, *outcome.offer, outcome.pending->update.package_url, channel);
            }
            if (still_wanted) {
                // `ready` points into outcome.phase, so this is read before that phase is moved
                // away.
                install_now = ready->required;
                replaced = std::move(m_state.pending);
                m_state.pending = std::move(outcome.pending);
            } else {
                replaced = std::move(outcome.pending);
                outcome.phase = phase::UpToDate {};
            }
        }
        m_state.phase = std::move(outcome.phase);
    }
    replaced.reset();
    announce();
    if (install_now)
        install_in_background();
}

void Updater::run_update_install()
{
    std::string version;
    {
        // Reading `ready` and entering `installing` in one hold: a channel change in between
        // would otherwise drop the package and leave `installing` with sync stopped for good.
        std::lock_guard lock(m_state_lock);
        auto const* ready = std::get_if<phase::Ready>(&m_state.phase);
        if (!ready)
            return;
        // Copied first, because the next assignment destroys the alternative that `ready` points
        // to.
        version = ready->version;
        m_state.phase = phase::Installing { version };
    }
    announce();
    m_sync->wait_for_workers(m_settings.workers_wait);
    m_sync->stop_sync_and_wait(m_settings.stop_wait);
    // The package is taken only after both waits, so install_pending() can still claim it during
    // them. Whichever moves it out first under the lock is the one that installs it.
    std::optional<PendingUpdate> pending;
    {
        std::lock_guard lock(m_state_lock);
        pending = std::move(m_state.pending);
        m_state.pending.reset();
    }
    if (!pending)
        return; // the quit sequence took it
    // TRY returns from the lambda, not from the method, so an error at any step lands in
    // `installed` and the recovery below still runs. The endpoint may be empty because only
    // check() uses it.
    auto installed = [&]() -> Result<void> {
        auto facility = TRY(this->facility(""));
        TRY(facility.verify(pending->update, pending->bytes.view()));
        return facility.install(pending->update, pending->bytes.view());
    }();
    if (installed) {
        m_host->restart();
        return;
    }
    // The package is not put back after a failure, so another attempt needs a new check, which
    // `failed` allows.
    set_status(phase::Failed { installed.error().message() });
    m_sync->start();
    pending.reset();
}

void Updater::install_pending()
{
    std::optional<PendingUpdate> pending;
    {
        std::lock_guard lock(m_state_lock);
        pending = std::move(m_state.pending);
        m_state.pending.reset();
    }
    if (!pending)
        return;
    auto facility = this->facility("");
    if (!facility)
        return;
    if (facility->verify(pending->update, pending->bytes.view()))
        (void)facility->install(pending->update, pending->bytes.view());
}

void Updater::start()
{
    {
        std::lock_guard lock(m_state_lock);
        if (holds<phase::Disabled>(m_state.phase))
            return;
    }
    {
        std::lock_guard lock(m_schedule_lock);
        // A stop is final: nothing sets m_stopping back, so start() does nothing after it.
        if (m_started || m_stopping)
            return;
        m_started = true;
    }
    auto delay = std::chrono::seconds(install_delay_seconds(m_preferences->snapshot().install_id));
    BackgroundThreads::start(m_threads, "updater", [self = shared_from_this(), delay] { run_update_loop(self, delay); });
}

bool Updater::sleep_unless_stopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_schedule_lock);
    // wait_for() returns the predicate's value: false after a full sleep, true once stopped, and
    // at once if the stop came before the sleep. The predicate also absorbs spurious wake-ups.
    return !m_schedule_wake.wait_for(lock, duration, [this] { return m_stopping; });
}

void Updater::stop()
{
    {
        std::lock_guard lock(m_schedule_lock);
        // Set under the lock, or a sleeper that has just tested the flag could miss the wake-up
        // and sleep out its whole period.
        m_stopping = true;
    }
    m_schedule_wake.notify_all();
}

bool Updater::wait_for_background(std::chrono::milliseconds limit) { return m_threads->wait_idle(limit); }

void run_update_loop(std::shared_ptr<Updater> updater, std::chrono::seconds delay)
{
    if (!updater->sleep_unless_stopped(updater->m_settings.first_wait))
        return;
    while (true) {
        updater->check_now();
        // The pause begins when the check has ended. With a period of 21600 seconds and a delay of
        // 400, it lasts 22000 seconds.
        if (!updater->sleep_unless_stopped(updater->m_settings.period + delay))
            return;
    }
}

}
