# The Debian package of the device (cpack -G DEB in a release build tree); scripts/package
# builds it for armhf and amd64.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruk-kiosk)
set(CPACK_PACKAGE_VERSION "${RUK_VERSION}")
set(RUK_MAINTAINER "ruk-kiosk maintainers <maintainers@ruk-kiosk.org>")
set(CPACK_PACKAGE_CONTACT "${RUK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "managed web kiosk service with its display browser")
# Lines of at most 80 characters (Debian's limit for the extended description).
set(CPACK_PACKAGE_DESCRIPTION
    "Runs the ruk-kiosk service on port 80: configuration, HTTP API, display and\nadmin pages, self-update. Chromium shows the display page in kiosk mode,\nfull screen under the cage compositor. The default sounds are included.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

# The target's Debian architecture follows the compiler's multiarch triplet (cross builds
# included); anything else asks dpkg.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "x86_64-linux-gnu")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

# The shared libraries the binary still links (Boost, the C++ runtime and the QR encoder
# are static) come from dpkg-shlibdeps; the rest is what the units and the updater rely on,
# libcurl4 among them: the update check loads it at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl4, libssl3 (libcrypto, the update signature check), libcrypt1 and libpng16-16 are
# opened at run time (update check, admin password, admin QR image), so the library scan
# cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libssl3, libcrypt1, libpng16-16, systemd, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, cage, libpam-systemd")
# Opened with dlopen only when -mqtt-url is set, so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libmosquitto1")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/deploy/debian/postinst"
    "${CMAKE_SOURCE_DIR}/deploy/debian/prerm"
    "${CMAKE_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The documentation Debian requires of every package: the copyright file (the binary
# carries statically linked Boost and C++ runtime and embeds browser libraries, whose
# notices it lists) and a changelog, here one entry for the version built. A version with a
# revision ("0.0.0-dev") is a non-native package, whose changelog has the Debian name.
# SOURCE_DATE_EPOCH, when set, dates the entry, so that a rebuild gives the same file.
string(TIMESTAMP ruk_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ruk_doc_dir "${CMAKE_BINARY_DIR}/debian-doc")
file(MAKE_DIRECTORY "${ruk_doc_dir}")
file(WRITE "${ruk_doc_dir}/changelog"
     "ruk-kiosk (${RUK_VERSION}) stable; urgency=medium\n\n"
     "  * Build of version ${RUK_VERSION}. The project's history is in its source\n"
     "    repository.\n\n"
     " -- ${RUK_MAINTAINER}  ${ruk_changelog_date}\n")
execute_process(COMMAND gzip -9nc INPUT_FILE "${ruk_doc_dir}/changelog"
                OUTPUT_FILE "${ruk_doc_dir}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
if(RUK_VERSION MATCHES "-")
  set(ruk_changelog_name changelog.Debian.gz)
else()
  set(ruk_changelog_name changelog.gz)
endif()
install(FILES "${ruk_doc_dir}/changelog.gz" DESTINATION /usr/share/doc/ruk-kiosk
        RENAME ${ruk_changelog_name} COMPONENT runtime)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/debian/copyright" DESTINATION /usr/share/doc/ruk-kiosk
        COMPONENT runtime)
# The lintian tags left on purpose, each with its reason.
install(FILES "${CMAKE_SOURCE_DIR}/deploy/debian/lintian-overrides" DESTINATION /usr/share/lintian/overrides
        RENAME ruk-kiosk COMPONENT runtime)

include(CPack)
