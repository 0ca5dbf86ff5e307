#pragma once
// What an install leaves beside the binary so that a bad build can be undone: the replaced
// binary kept as ".NAME.prev", and ".NAME.update", a few "key=value" lines recording the
// update and its trial. The service unit's start step (deploy/bin/update-guard) reads and
// writes the same file: keep both in step.

#include <string>

#include "internal/common/error.hpp"

namespace ruk::updater {

struct InstallPaths {
  std::string binary;
  std::string previous;  // DIR/.NAME.prev
  std::string state;     // DIR/.NAME.update
  static InstallPaths of(const std::string& binary);
};

struct UpdateState {
  // "trial", "confirmed" or "rolled-back"; empty when no update was recorded.
  std::string state;
  std::string version;   // the installed (or rolled-back) version
  std::string previous;  // the version it replaced
  int starts = 0;        // starts in trial, counted by the unit's start step
  bool displayWasAlive = false;
  std::string reason;    // why it was rolled back
};

inline constexpr const char* trialState = "trial";
inline constexpr const char* confirmedState = "confirmed";
inline constexpr const char* rolledBackState = "rolled-back";

std::string formatUpdateState(const UpdateState& s);
// Unknown keys and lines without '=' are skipped; a bad number reads as 0.
UpdateState parseUpdateState(std::string_view text);

// A missing file is the empty state.
ruk::Result<UpdateState> readUpdateState(const std::string& path);
Status writeUpdateState(const std::string& path, const UpdateState& s);

// Puts the kept binary back over the installed one and records the rollback of
// state.version with the reason. Fails with noPreviousVersion when none is kept.
Status restorePrevious(const InstallPaths& paths, UpdateState& state, const std::string& reason);

inline constexpr std::string_view noPreviousVersion = "no previous version";

}  // namespace ruk::updater
