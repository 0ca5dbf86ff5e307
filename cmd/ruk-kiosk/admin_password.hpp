#pragma once
// `ruk-kiosk set-admin-password USER [-admin-password-file PATH]`: reads the new password
// twice from standard input (without echo on a terminal) and writes USER:HASH to the file.

namespace ruk::cli {

inline constexpr const char* default_admin_password_file = "/etc/ruk-kiosk/admin.passwd";

// argv[1] is "set-admin-password"; the exit status: 0 written, 2 refused or failed.
int setAdminPassword(int argc, char** argv);

}  // namespace ruk::cli
