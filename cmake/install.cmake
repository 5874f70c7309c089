# What a release installs, below CMAKE_INSTALL_PREFIX (scripts/make-package installs with /usr).
# The program and the recogniser it starts live together in lib/morvix, since the program looks for
# whisper-cli beside its own file; bin/morvix points there.
set(MORVIX_APP_ID app.morvix.Morvix)
install(TARGETS morvix RUNTIME DESTINATION lib/morvix)
if(TARGET whisper-cli)
  install(PROGRAMS "${MORVIX_WHISPER_CLI}" DESTINATION lib/morvix)
endif()
install(TARGETS morvix-install-update RUNTIME DESTINATION lib/morvix)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/morvix/morvix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/morvix\" SYMBOLIC)")
foreach(size 32 128)
  install(FILES icons/${size}x${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${MORVIX_APP_ID}.png)
endforeach()
install(FILES packaging/${MORVIX_APP_ID}.desktop DESTINATION share/applications)
install(FILES packaging/app.morvix.install-update.policy DESTINATION share/polkit-1/actions)
