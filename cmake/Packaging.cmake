# Installation and the Debian package: the two programs, the desktop entry and
# its icon, the manual pages, the shells' completions, the server's systemd
# units, and the documentation. `cmake --install` honours --prefix and
# DESTDIR; `cpack -G DEB` (run in the build folder) builds rovak_<version>_<arch>.deb.
include(GNUInstallDirs)

# Sanitizer builds are for the test suite, which the generated files (icons,
# manual pages) would only slow down, so they skip them by default.
set(_rovak_packaging_default ON)
if(ROVAK_SANITIZE OR ROVAK_TSAN)
  set(_rovak_packaging_default OFF)
endif()
option(ROVAK_PACKAGING "Generate the icons and manual pages that the installation carries"
       ${_rovak_packaging_default})

set(_rovak_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
set(_rovak_pkg_out "${PROJECT_BINARY_DIR}/packaging")
# Debian's layout: the folder is named after the package, not the CMake project.
set(ROVAK_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/rovak")

install(TARGETS rovak rovak-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window's program is started by `rovak -g`, not by users, so it stays off PATH.
if(TARGET ${ROVAK_WINDOW_PROGRAM})
  install(TARGETS ${ROVAK_WINDOW_PROGRAM} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${ROVAK_WINDOW_PROGRAM_DIR})
endif()

install(FILES "${_rovak_pkg_src}/rovak.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${_rovak_pkg_src}/rovak.svg" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" "${_rovak_pkg_src}/copyright"
        DESTINATION ${ROVAK_DOCDIR})
# The README's links point into docs/, so the guides it names go beside it.
install(FILES "${PROJECT_SOURCE_DIR}/docs/server.md" "${PROJECT_SOURCE_DIR}/docs/protocol-extensions.md"
              "${PROJECT_SOURCE_DIR}/docs/performance.md" "${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md"
              "${PROJECT_SOURCE_DIR}/docs/json-output.md"
        DESTINATION ${ROVAK_DOCDIR}/docs)

# Completion for rovak's options, games and saves, where each shell looks for its vendors' files.
set(_rovak_completions "${_rovak_pkg_src}/completions")
install(FILES "${_rovak_completions}/rovak.bash" DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME rovak)
install(FILES "${_rovak_completions}/_rovak" DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES "${_rovak_completions}/rovak.fish" DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The units name the server by its installed path, and the prefix is only
# final at install time (--prefix, or CPack's /usr), so they are written then.
install(CODE "
  set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${_bindir}\")
    set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
  endif()
  set(ROVAK_SERVER_BIN \"\${_bindir}/rovak-server\")
  configure_file(\"${_rovak_pkg_src}/rovak-server.service.in\"
                 \"${_rovak_pkg_out}/user/rovak-server.service\" @ONLY)
  configure_file(\"${_rovak_pkg_src}/rovak-server-system.service.in\"
                 \"${_rovak_pkg_out}/examples/rovak-server-system.service\" @ONLY)
  configure_file(\"${_rovak_pkg_src}/rovak-server-instance@.service.in\"
                 \"${_rovak_pkg_out}/examples/rovak-server-instance@.service\" @ONLY)
")
install(FILES "${_rovak_pkg_out}/user/rovak-server.service" DESTINATION lib/systemd/user)
install(FILES "${_rovak_pkg_out}/examples/rovak-server-system.service"
              "${_rovak_pkg_out}/examples/rovak-server-instance@.service" "${_rovak_pkg_src}/haproxy.cfg"
              "${_rovak_pkg_src}/rovak-server-instances.target" "${_rovak_pkg_src}/fail2ban-rovak-server.conf"
        DESTINATION ${ROVAK_DOCDIR}/examples)

if(ROVAK_PACKAGING)
  find_program(ROVAK_RSVG_CONVERT rsvg-convert)
  find_program(ROVAK_SCDOC scdoc)
  find_program(ROVAK_GZIP gzip)
  set(_rovak_generated)

  if(ROVAK_RSVG_CONVERT)
    foreach(size 16 32 48 64 128 256)
      set(_png "${_rovak_pkg_out}/icons/${size}x${size}/rovak.png")
      add_custom_command(
        OUTPUT "${_png}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${_rovak_pkg_out}/icons/${size}x${size}"
        COMMAND ${ROVAK_RSVG_CONVERT} --width=${size} --height=${size} --format=png
                --output=${_png} ${_rovak_pkg_src}/rovak.svg
        DEPENDS "${_rovak_pkg_src}/rovak.svg"
        COMMENT "Drawing the ${size}x${size} icon"
        VERBATIM)
      list(APPEND _rovak_generated "${_png}")
      install(FILES "${_png}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
  else()
    message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): the PNG icons are not installed")
  endif()

  if(ROVAK_SCDOC AND ROVAK_GZIP)
    # The pages are written as pages (docs/man), in English like the README; the options they
    # describe are checked against the programs' --help by scripts/check-manpages.sh.
    foreach(page rovak.1 rovak-server.1 rovak-config.5)
      string(REGEX REPLACE "^.*\\." "" section "${page}")
      set(_man "${_rovak_pkg_out}/man/${page}")
      add_custom_command(
        OUTPUT "${_man}" "${_man}.gz"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${_rovak_pkg_out}/man"
        COMMAND ${CMAKE_COMMAND} -DSCDOC=${ROVAK_SCDOC} -DGZIP=${ROVAK_GZIP}
                -DSOURCE=${PROJECT_SOURCE_DIR}/docs/man/${page}.scd -DPAGE=${_man}
                -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
        DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/${page}.scd" "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
        COMMENT "Writing the manual page ${page}"
        VERBATIM)
      list(APPEND _rovak_generated "${_man}" "${_man}.gz")
      install(FILES "${_man}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endforeach()
  else()
    message(WARNING "scdoc or gzip not found (Debian: scdoc): the manual pages are not installed")
  endif()

  # A package without a Debian revision is native, and its changelog goes in
  # compressed at the highest level, under the plain name changelog.gz.
  if(ROVAK_GZIP)
    set(_changelog "${_rovak_pkg_out}/changelog")
    add_custom_command(
      OUTPUT "${_changelog}.gz"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_rovak_pkg_out}"
      COMMAND ${CMAKE_COMMAND} -E copy "${_rovak_pkg_src}/changelog" "${_changelog}"
      COMMAND ${ROVAK_GZIP} -9nf "${_changelog}"
      DEPENDS "${_rovak_pkg_src}/changelog"
      COMMENT "Compressing the changelog"
      VERBATIM)
    list(APPEND _rovak_generated "${_changelog}.gz")
    install(FILES "${_changelog}.gz" DESTINATION ${ROVAK_DOCDIR})
  endif()

  add_custom_target(rovak_packaging_files ALL DEPENDS ${_rovak_generated})
endif()

# The Debian package. Its library dependencies are read from the binaries by
# dpkg-shlibdeps; the fonts are data the window opens by path at run time.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "rovak")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Rovak developers")
# Debian wants a maintainer with a mail address; a distributor sets its own.
set(ROVAK_PACKAGE_CONTACT "The Rovak developers <maintainers@rovak.example>"
    CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")
set(CPACK_PACKAGE_CONTACT "${ROVAK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps video games' saved-game files in step with a server")
set(CPACK_PACKAGE_DESCRIPTION
    "Rovak synchronises each enabled game's save folder with a saved-games
server over HTTP: it uploads what changed here, downloads what changed
elsewhere, carries deletions across and, when both sides changed, keeps
both versions. It is a command-line tool and a desktop window, and comes
with its own saved-games server, rovak-server, and a systemd user unit
for it.")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# Staged through DESTDIR so that the install scripts see the package's real
# prefix, /usr, which the units embed, whatever prefix the build was set up with.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at the first request rather than linked, so dpkg-shlibdeps
# cannot see it: its package is named here (7.83 brought curl_easy_header).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-symbola, libcurl4 (>= 7.83)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
