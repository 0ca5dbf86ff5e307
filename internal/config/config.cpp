// Default values of the configuration record.

#include "internal/config/config.hpp"

namespace ruk::config {

// The listed order has no effect: the map sorts its keys, so the record is written with alarm
// first, then mock, then victory.
Sounds DefaultSounds() {
  return Sounds{
      {"victory", "/kiosk/assets/sounds/victory.wav"},
      {"alarm", "/kiosk/assets/sounds/alarm.wav"},
      {"mock", "/kiosk/assets/sounds/mock.wav"},
  };
}

Config DefaultConfig() {
  Config cfg;
  cfg.KioskID = "local-kiosk";
  cfg.Name = "Local kiosk";
  cfg.FrameURL = "about:blank";
  cfg.Sounds = DefaultSounds();
  cfg.ChromiumArgs = {"--kiosk", "--no-first-run", "--disable-infobars",
                      "--autoplay-policy=no-user-gesture-required", "--alsa-output-device=plughw:1,0"};
  // Read from the clock at each call, so two default records normally differ here.
  cfg.LastModifiedAt = Timestamp::now_utc();
  return cfg;
}

}  // namespace ruk::config
