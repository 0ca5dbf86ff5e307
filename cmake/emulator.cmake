# Cross builds: a wrapper that runs the built executable under the cross-compiling emulator,
# for the end-to-end tests (RUK_KIOSK_BIN) and for trying the binary by hand. exec, so that
# signals reach the emulator, which passes them on to the program.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_command)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/ruk-kiosk-emulated"
       CONTENT "#!/bin/sh\nexec ${emulator_command} \"$<TARGET_FILE:ruk-kiosk>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
