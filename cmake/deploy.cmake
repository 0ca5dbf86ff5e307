# What the device package installs. The paths are fixed because the systemd units name them;
# the binary's directory is written by the self-updater (a rename inside it).
install(TARGETS ruk-kiosk RUNTIME DESTINATION /usr/lib/ruk-kiosk COMPONENT runtime)
# Strip, as Debian's packaging helpers do, also the compiler's version notes.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}/usr/lib/ruk-kiosk/ruk-kiosk\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT runtime)
install(PROGRAMS "${CMAKE_SOURCE_DIR}/deploy/bin/kiosk-browser" "${CMAKE_SOURCE_DIR}/deploy/bin/kiosk-session"
                 "${CMAKE_SOURCE_DIR}/deploy/bin/update-guard"
        DESTINATION /usr/libexec/ruk-kiosk COMPONENT runtime)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/systemd/ruk-kiosk.service"
              "${CMAKE_SOURCE_DIR}/deploy/systemd/ruk-kiosk-browser.service"
        DESTINATION /lib/systemd/system COMPONENT runtime)
install(FILES "${CMAKE_SOURCE_DIR}/deploy/ruk-kiosk.sysusers" DESTINATION /usr/lib/sysusers.d
        RENAME ruk-kiosk.conf COMPONENT runtime)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION /usr/share/doc/ruk-kiosk COMPONENT runtime)

if(RUK_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME deploy.kiosk_browser
           COMMAND "${Python3_EXECUTABLE}" -m unittest -v test_kiosk_browser
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/deploy/tests")
  add_test(NAME deploy.update_guard
           COMMAND "${Python3_EXECUTABLE}" -m unittest -v test_update_guard
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/deploy/tests")
  add_test(NAME deploy.kiosk_session
           COMMAND "${Python3_EXECUTABLE}" -m unittest -v test_kiosk_session
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/deploy/tests")
endif()
