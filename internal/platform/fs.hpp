#pragma once
// Whole-file writes that never leave a half-written file behind.

#include <string>
#include <string_view>

#include "internal/common/error.hpp"

namespace ruk::platform {

// The directory part of a path ("." when it has none).
std::string parent_dir(const std::string& path);

// Creates dir and every missing ancestor with mode 0755 (before the creation mask).
Status make_dirs(const std::string& dir);

// Replaces the file at path with data: a temporary file beside it, flushed to storage
// and renamed over it, so a crash leaves either the old or the new content. A new
// file gets new_mode (the creation mask applied); an existing one keeps its mode and
// owner. A symbolic link at path is written through to the file it names.
Status write_file_atomic(const std::string& path, std::string_view data, unsigned new_mode);

// Deletes the temporary files that writes to path left when the process died between
// creating and renaming them. Only for a moment when no write to path can be running
// (start-up); errors are ignored.
void remove_write_leftovers(const std::string& path);

Result<std::string> read_whole_file(const std::string& path);

}  // namespace ruk::platform
