# Installing like other Linux audio software: the tool and the application in
# bin/, a menu entry with its icon, the VST3 and LV2 bundles where hosts look,
# a man page and the licence texts; and a Debian package of all of it.
#
#   cmake --install build [--prefix P]
#   cmake -DLARIMO_USER_PLUGIN_FOLDERS=ON ...   plug-ins into ~/.vst3 and ~/.lv2
#   cd build && cpack                           larimo_<version>_amd64.deb

include(GNUInstallDirs)

option(LARIMO_USER_PLUGIN_FOLDERS "Install the plug-ins into ~/.vst3 and ~/.lv2, where hosts look for one user" OFF)

if(LARIMO_USER_PLUGIN_FOLDERS)
    set(LARIMO_VST3_DIR "$ENV{HOME}/.vst3")
    set(LARIMO_LV2_DIR "$ENV{HOME}/.lv2")
else()
    set(LARIMO_VST3_DIR "${CMAKE_INSTALL_LIBDIR}/vst3")
    set(LARIMO_LV2_DIR "${CMAKE_INSTALL_LIBDIR}/lv2")
endif()

# Debian's multiarch lib folder is not where hosts look for plug-ins.
if(CMAKE_INSTALL_LIBDIR MATCHES "/")
    set(LARIMO_VST3_DIR "lib/vst3")
    set(LARIMO_LV2_DIR "lib/lv2")
endif()

set(LARIMO_APP_NAME larimo-app)
set(LARIMO_DESKTOP_ID audio.kestro.Larimo)
set(LARIMO_ARTEFACTS "${CMAKE_BINARY_DIR}/LarimoPlugin_artefacts/${CMAKE_BUILD_TYPE}")

install(TARGETS larimo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS $<TARGET_FILE:larimo_app> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${LARIMO_APP_NAME})

# The menu entry names the application by its full path under the prefix that
# the install (or the package) really uses, known only at install time.
install(CODE "
    set(LARIMO_APP_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${LARIMO_APP_NAME}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/resources/desktop/${LARIMO_DESKTOP_ID}.desktop.in\"
                   \"${CMAKE_BINARY_DIR}/${LARIMO_DESKTOP_ID}.desktop\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/${LARIMO_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES resources/desktop/${LARIMO_DESKTOP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_BINARY_DIR}/larimo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(DIRECTORY ${LARIMO_ARTEFACTS}/VST3/LARIMO.vst3 DESTINATION ${LARIMO_VST3_DIR} USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${LARIMO_ARTEFACTS}/LV2/LARIMO.lv2 DESTINATION ${LARIMO_LV2_DIR} USE_SOURCE_PERMISSIONS)

install(FILES LICENSE
              resources/fonts/OFL-Rajdhani.txt resources/fonts/OFL-Orbitron.txt resources/fonts/OFL-Unbounded.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/larimo)

# ---------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larimo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR KESTRO)
set(CPACK_PACKAGE_CONTACT "KESTRO <support@kestro.audio>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "speech enhancer for podcasts, interviews and voice-overs")
set(CPACK_PACKAGE_DESCRIPTION
    "LARIMO analyses a whole spoken-word recording and renders an enhanced 24-bit WAV: stereo fix, levelling, noise reduction, compression, gate, soft clipper, tube brightness and true-peak limiting. It comes as a desktop application with a before/after preview, VST3 and LV2 plug-ins, and the command-line tool larimo.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestro.audio")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time by the framework (X11 for windows, JACK for audio),
# so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libx11-6, libxext6, libxinerama1, libxrandr2, libxcursor1, libxrender1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack0")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
