#pragma once

#include "shell/app.hpp"
#include "update/update_types.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::update {

// What the update client keeps in the application's state store for every check.
struct UpdaterState {
    UpdaterSettings settings;
    // A connect (TCP and TLS) that takes longer than this fails the request.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A transfer that moves less than one byte a second for this long fails the request.
    std::chrono::milliseconds stall_time{std::chrono::seconds(120)};
    // A manifest is a few hundred bytes: a check that takes longer than this is cut off.
    std::chrono::milliseconds manifest_time_limit{std::chrono::seconds(60)};
    // A download that averages less than this over `download_rate_window` is cut off: slow
    // links still finish, a server trickling bytes to hold the program does not.
    std::uint64_t download_min_rate = 1024;
    std::chrono::milliseconds download_rate_window{std::chrono::seconds(60)};
    // The most a download without a declared length may write to the temporary folder.
    std::uint64_t undeclared_download_ceiling = std::uint64_t{2} << 30;
};

// The update client: parses the "updater" section at start-up and keeps the settings for the
// checks. A section it cannot parse stops the start-up with an error naming the section.
class UpdaterService : public shell::Service {
  public:
    std::string name() const override { return "updater"; }
    Result<void> initialize(shell::AppHandle& app) override;
};

} // namespace velmora::update
