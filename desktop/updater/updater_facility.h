#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"
#include "desktop/platform/self_install.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/package_bytes.h"

namespace drive {

// A release as the facility reads it from an update manifest.
struct UpdateRelease {
    Json manifest;            // the whole manifest as received
    std::string version;
    std::string notes;
    std::string package_url;
    std::string signature;    // base64 of the .minisig file (or its text)
};

// Fetches, verifies and installs releases: the program's own updater facility. It judges no
// versions (every usable manifest is a release; the offer rule decides) and refuses no address
// on its own beyond the download rule applied to every redirect. Every error is a CoreError
// whose message() is the text to show, without any prefix.
class UpdaterFacility {
public:
    class Builder {
    public:
        // The check URL; needed only by check().
        Builder& endpoint(std::string url);
        // The update key: base64 of a minisign public key file.
        Builder& public_key(std::string key);
        // The key of the manifest's "platforms" entry to use ("linux-x86_64").
        Builder& target(std::string target);
        // Limit of the manifest request as a whole (60 s).
        Builder& timeout(std::chrono::milliseconds timeout);
        // The package is aborted when it moves less than 1 KiB/s over this long (60 s); it has
        // no limit as a whole, so a large package on a slow line still arrives.
        Builder& stall_window(std::chrono::seconds window);
        Builder& max_package_bytes(uint64_t bytes);
        // Where install() puts a package.
        Builder& installer(SelfInstall installer);
        Builder& user_agent(std::string agent);
        // Fails with the key's decoding error.
        Result<UpdaterFacility> build() &&;

    private:
        std::string m_endpoint;
        std::string m_public_key;
        std::string m_target = "linux-x86_64";
        std::chrono::milliseconds m_timeout { std::chrono::seconds(60) };
        std::chrono::seconds m_stall_window { 60 };
        uint64_t m_max_package_bytes = uint64_t(1) << 30;
        std::optional<SelfInstall> m_installer;
        std::string m_user_agent = "tarvik-drive-updater";
    };

    // GET of the endpoint with "Accept: application/json". None for 204; a release for another
    // 2xx answer with a usable manifest. Fails with "Could not fetch a valid release JSON from
    // the remote" for a status outside 2xx, the transport's text when no answer arrived, or a
    // text naming what the manifest lacks.
    Result<std::optional<UpdateRelease>> check() const;

    // GET of the package with "Accept: application/octet-stream", then verify(). The bytes are
    // returned only verified. A status outside 2xx fails with
    // "`Download request failed with status: 404 Not Found`" (grave accents included).
    Result<PackageBytes> download(UpdateRelease const& release) const;

    // Checks the release's minisign signature over `bytes` with the update key.
    Result<void> verify(UpdateRelease const& release, std::string_view bytes) const;

    // verify(), then the installer's install of `bytes` as the release's version.
    Result<void> install(UpdateRelease const& release, std::string_view bytes) const;

private:
    UpdaterFacility() = default;

    std::string m_endpoint;
    MinisignPublicKey m_key;
    std::string m_target;
    std::chrono::milliseconds m_timeout { 0 };
    std::chrono::seconds m_stall_window { 0 };
    uint64_t m_max_package_bytes = 0;
    std::optional<SelfInstall> m_installer;
    std::string m_user_agent;
};

// The facility's reading of a manifest body for `target`: JSON object, text "version",
// optional text "notes", optional readable "pub_date", and "url" and "signature" texts from
// platforms[target] or, without "platforms", from the top level.
Result<UpdateRelease> read_release(std::string_view body, std::string_view target);

}
