# What `cmake --install` puts in place for the desktop agent, and the Debian package CPack makes
# of the same install (scripts/package.sh). Paths follow GNUInstallDirs under any prefix; the
# program finds its view module relative to itself (agent/src/shell/view_module.hpp).
set(kelvra_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(kelvra_app_id com.dorvanek.kelvra.agent)
set(kelvra_generated ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kelvra_generated})

install(TARGETS kelvra-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kelvra-agent-view LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kelvra-agent)

# The menu entry and the AppStream metadata, named after the application id the agent runs under.
install(FILES ${kelvra_packaging}/${kelvra_app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The release date is the first entry's of the package's change log, whose version must be ours.
file(STRINGS ${kelvra_packaging}/changelog kelvra_changelog_head LIMIT_COUNT 1)
if(NOT kelvra_changelog_head MATCHES "^kelvra-agent \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}")
endif()
file(STRINGS ${kelvra_packaging}/changelog kelvra_changelog_sign REGEX "^ -- ")
list(GET kelvra_changelog_sign 0 kelvra_changelog_sign)
string(REGEX MATCH "[0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9]" kelvra_release_day "${kelvra_changelog_sign}")
string(REPLACE " " ";" kelvra_release_day "${kelvra_release_day}")
list(GET kelvra_release_day 0 kelvra_day)
list(GET kelvra_release_day 1 kelvra_month_name)
list(GET kelvra_release_day 2 kelvra_year)
set(kelvra_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND kelvra_months ${kelvra_month_name} kelvra_month)
math(EXPR kelvra_month "${kelvra_month} + 1")
string(LENGTH "${kelvra_day}" kelvra_day_length)
if(kelvra_day_length EQUAL 1)
  set(kelvra_day "0${kelvra_day}")
endif()
if(kelvra_month LESS 10)
  set(kelvra_month "0${kelvra_month}")
endif()
set(KELVRA_RELEASE_DATE "${kelvra_year}-${kelvra_month}-${kelvra_day}")
configure_file(${kelvra_packaging}/${kelvra_app_id}.metainfo.xml.in ${kelvra_generated}/${kelvra_app_id}.metainfo.xml @ONLY)
install(FILES ${kelvra_generated}/${kelvra_app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The application icon: the page's own drawing, scalable, and drawn at the usual sizes.
find_program(KELVRA_RSVG_CONVERT rsvg-convert REQUIRED)
set(kelvra_icon_svg ${PROJECT_SOURCE_DIR}/ui/icon.svg)
install(FILES ${kelvra_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${kelvra_app_id}.svg)
set(kelvra_icons)
foreach(size 16 24 32 48 64 128 256)
  set(png ${kelvra_generated}/icons/${size}x${size}/${kelvra_app_id}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kelvra_generated}/icons/${size}x${size}
    COMMAND ${KELVRA_RSVG_CONVERT} -w ${size} -h ${size} -f png -o ${png} ${kelvra_icon_svg}
    DEPENDS ${kelvra_icon_svg} VERBATIM)
  list(APPEND kelvra_icons ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The manual page and the package's documents, compressed as Debian keeps them (no time stamp).
set(kelvra_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kelvra-agent)
add_custom_command(OUTPUT ${kelvra_generated}/kelvra-agent.1.gz ${kelvra_generated}/changelog.gz
  COMMAND gzip -9 -n -c ${kelvra_packaging}/kelvra-agent.1 > ${kelvra_generated}/kelvra-agent.1.gz
  COMMAND gzip -9 -n -c ${kelvra_packaging}/changelog > ${kelvra_generated}/changelog.gz
  DEPENDS ${kelvra_packaging}/kelvra-agent.1 ${kelvra_packaging}/changelog VERBATIM)
add_custom_target(kelvra-install-files ALL DEPENDS ${kelvra_icons} ${kelvra_generated}/kelvra-agent.1.gz
                                                   ${kelvra_generated}/changelog.gz)
install(FILES ${kelvra_generated}/kelvra-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kelvra_packaging}/copyright ${kelvra_generated}/changelog.gz DESTINATION ${kelvra_doc_dir})

# The Debian package: CPack's DEB generator packs exactly what the install above puts in place.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvra-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelvra Agent developers <kelvra-agent@dorvanek.invalid>" CACHE STRING
    "The package's maintainer")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prints from your phone to this computer's printers")
# CPack puts the summary above it as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelvra Agent pairs this computer with a Kelvra account and prints the PDF
documents sent from the account's phone app on this computer's printers,
through the local CUPS spooler. It lives in the tray and starts at login.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program and its view module link, as dpkg-shlibdeps finds them; and the
# spooler's tools it runs (lp, lpstat, cancel, lpoptions, cupsenable, cupsaccept).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client")
# The local spooler it prints through, a session bus for the single instance and the keyring.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, dbus-user-session | dbus-x11, gnome-keyring")
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
# No maintainer scripts: installing and removing touch no user's files.
include(CPack)
