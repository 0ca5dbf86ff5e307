/*
 * Two timers and a flag for the display page decide whether a new build stays. Start arms the
 * timers only when the update record says that this version is on trial. Heartbeat and onServed
 * each bring one half of the proof, and the one that completes it calls confirm; otherwise
 * onWindowEnd restores the previous build. Both outcomes clear onTrial_ first, so only one of them
 * takes effect. The flags have no lock: the timers' executor and Heartbeat must share one thread.
 */
#include "internal/kiosk/update_trial.hpp"

#include <boost/asio/steady_timer.hpp>

#include "internal/common/log.hpp"
#include "internal/platform/systemctl.hpp"
#include "internal/updater/install_state.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

struct UpdateTrial::Timers {
  explicit Timers(const asio::any_io_executor& ex) : served(ex), window(ex) {}
  asio::steady_timer served, window;
};

// Defined here, where Timers is complete, because unique_ptr cannot delete an incomplete type.
UpdateTrial::UpdateTrial() = default;
UpdateTrial::~UpdateTrial() = default;

void UpdateTrial::Start(asio::any_io_executor ex, Options options) {
  options_ = std::move(options);
  if (options_.binaryPath.empty()) return;
  auto state = updater::readUpdateState(updater::InstallPaths::of(options_.binaryPath).state);
  if (!state) {
    log_line("update trial: " + state.error().text());
    return;
  }
  // A record for another version is not this build's trial (the start step has put the
  // previous build back, or the install did not finish).
  if (state->state != updater::trialState || state->version != options_.version) return;
  onTrial_ = true;
  trialVersion_ = state->version;
  // A page that was already silent before the update is not held against the new build.
  needsHeartbeat_ = state->displayWasAlive;
  timers_ = std::make_unique<Timers>(ex);
  timers_->served.expires_after(options_.confirmAfter);
  timers_->served.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) onServed();
  });
  // With the default 60 seconds, served fires at 60 and the window closes at 180, which leaves a
  // slow page 120 more seconds.
  timers_->window.expires_after(3 * options_.confirmAfter);
  timers_->window.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) onWindowEnd();
  });
}

void UpdateTrial::Heartbeat() {
  if (!onTrial_) return;
  // Kept even when it comes early: a heartbeat at 10 seconds lets onServed confirm at 60.
  heard_ = true;
  if (served_) confirm();
}

void UpdateTrial::onServed() {
  served_ = true;
  if (!needsHeartbeat_ || heard_) confirm();
}

void UpdateTrial::confirm() {
  if (!onTrial_) return;
  onTrial_ = false;
  timers_->window.cancel();
  const auto paths = updater::InstallPaths::of(options_.binaryPath);
  auto state = updater::readUpdateState(paths.state);
  if (!state) {
    log_line("update trial: " + state.error().text());
    return;
  }
  state->state = updater::confirmedState;
  if (auto st = updater::writeUpdateState(paths.state, *state); !st) {
    log_line("update trial: " + st.error().text());
    return;
  }
  log_line("update to " + trialVersion_ + " confirmed");
}

void UpdateTrial::onWindowEnd() {
  if (!onTrial_) return;
  onTrial_ = false;
  timers_->served.cancel();
  const std::string reason =
      std::string(served_ ? "no display heartbeat" : "not confirmed") + " within " +
      std::to_string((3 * options_.confirmAfter).count()) + " seconds of start";
  const auto paths = updater::InstallPaths::of(options_.binaryPath);
  auto state = updater::readUpdateState(paths.state);
  if (!state) {
    log_line("update trial: " + state.error().text());
    return;
  }
  if (auto st = updater::restorePrevious(paths, *state, reason); !st) {
    log_line("update to " + trialVersion_ + " could not be rolled back: " + st.error().text());
    return;
  }
  log_line("update to " + trialVersion_ + " rolled back: " + reason);
  // Only after a successful restore, since a restart before it would start the trial build again.
  if (auto st = platform::systemctl_unwaited({"restart", options_.unit}); !st) {
    log_line("update rollback: restart failed: " + st.error().text());
  }
}

}  // namespace ruk::kiosk
