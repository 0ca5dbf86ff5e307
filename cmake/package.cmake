# The Debian package of the device (cpack -G DEB in a release build tree); scripts/package
# builds it for armhf and amd64.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ruk-kiosk)
set(CPACK_PACKAGE_VERSION "${RUK_VERSION}")
set(CPACK_PACKAGE_CONTACT "ruk-kiosk developers <ruk-kiosk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "managed web kiosk service with its display browser")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs the ruk-kiosk service on port 80 (configuration, API, display and admin pages,\nself-update) and Chromium in kiosk mode on the display page, with the default sounds.")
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

# The shared libraries the binary still links (Boost and the C++ runtime are static) come
# from dpkg-shlibdeps; the rest is what the units and the updater rely on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, cage, libpam-systemd")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/deploy/debian/postinst"
    "${CMAKE_SOURCE_DIR}/deploy/debian/prerm"
    "${CMAKE_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
