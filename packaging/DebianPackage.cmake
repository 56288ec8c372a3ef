# `cpack -G DEB` in the build folder packs the install rules into murlo_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Murlo developers <murlo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION "\
Hold (or press) a global hotkey, speak, and the words appear at the text
cursor of whatever application is in front. Speech is recognised on this
computer by Murlo's own Whisper engine; the chosen model is downloaded once
and kept in a local cache. murlo-transcribe transcribes audio files from the
command line.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Depends: what Murlo loads at run time without linking it, then the libraries the binaries link,
# as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(MURLO_RUNTIME_PACKAGES
  # the QML modules the views import, and those they import in turn
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qt5compat-graphicaleffects
  # the self-test's voice
  espeak-ng-data
  # the alert sound: libcanberra's PulseAudio backend and the "bell" event
  libcanberra-pulse sound-theme-freedesktop
  # the accessibility bus, for inserting text into the focused field
  at-spi2-core
  # PortAudio captures through ALSA's PulseAudio plugin
  libasound2-plugins)
list(JOIN MURLO_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
