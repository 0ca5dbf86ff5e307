#pragma once
// The trial of a freshly installed build: it confirms the update once it has served for
// the confirmation period (and, when the display page was alive before the update, once
// the page has posted a heartbeat to it); without that within three periods it puts the
// previous build back and has the service restarted. Crashes and hangs at start are the
// unit's start step's to count (deploy/bin/update-guard): a build that cannot run cannot
// judge itself.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace ruk::kiosk {

class UpdateTrial {
 public:
  struct Options {
    std::string binaryPath;  // empty: nothing is on trial
    std::string version;     // this build's
    std::chrono::seconds confirmAfter{60};
    std::string unit;        // restarted after a rollback
  };

  UpdateTrial();
  ~UpdateTrial();
  UpdateTrial(const UpdateTrial&) = delete;
  UpdateTrial& operator=(const UpdateTrial&) = delete;

  // Reads the update record; when this build is on trial, starts its clock on ex.
  void Start(boost::asio::any_io_executor ex, Options options);
  // On the event loop, for each display heartbeat.
  void Heartbeat();

 private:
  struct Timers;
  void onServed();
  void onWindowEnd();
  void confirm();

  Options options_;
  std::unique_ptr<Timers> timers_;
  bool onTrial_ = false;
  bool served_ = false;
  bool needsHeartbeat_ = false;
  bool heard_ = false;
  std::string trialVersion_;
};

}  // namespace ruk::kiosk
