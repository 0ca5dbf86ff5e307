#pragma once
// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" in local time on standard error.

#include <string_view>

namespace ruk {

// Writes one line with a single write call.
void log_line(std::string_view message);
// Writes one line, then ends the process with status 1.
[[noreturn]] void log_fatal(std::string_view message);

}  // namespace ruk
