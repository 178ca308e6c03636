# What `cmake --install` puts in place and what `cpack` packs: the tool and
# its manual, nothing else. The library stays internal (no headers, no
# archives), and tests, benchmarks and fuzzers are never installed.
#
# Linux: bin/vantick and share/man/man1/vantick.1; `cpack` makes a .deb whose
# Depends dpkg-shlibdeps computes.
# Windows: vantick.exe (linked statically) and vantick.txt, the manual
# rendered as text with groff when the package is built; `cpack` makes a .zip.
include(GNUInstallDirs)

set(VANTICK_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/vantick.1)

if(WIN32)
  install(TARGETS vantick RUNTIME DESTINATION .)
  # A text copy, because Windows has no man reader. groff (groff-base on
  # Debian) is a build tool here, like the cross compiler.
  find_program(VANTICK_GROFF groff REQUIRED)
  set(manual_text ${CMAKE_CURRENT_BINARY_DIR}/vantick.txt)
  add_custom_command(OUTPUT ${manual_text}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${VANTICK_GROFF} -DMAN_PAGE=${VANTICK_MAN_PAGE}
            -DTEXT=${manual_text} -P ${PROJECT_SOURCE_DIR}/cmake/render-manual.cmake
    DEPENDS ${VANTICK_MAN_PAGE} ${PROJECT_SOURCE_DIR}/cmake/render-manual.cmake
    COMMENT "Rendering the manual as text"
    VERBATIM)
  add_custom_target(vantick_manual_text ALL DEPENDS ${manual_text})
  install(FILES ${manual_text} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vantick-${PROJECT_VERSION}-win64)
else()
  install(TARGETS vantick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${VANTICK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB)
endif()

# Debian's policy asks for a name and a mail address.
set(VANTICK_PACKAGE_MAINTAINER "The vantick developers <developers@vantick.dev>"
    CACHE STRING "The Maintainer field of the Debian package")
# A build folder made before keeps the old default, a web address that
# lintian refuses; it gets the new one.
if(VANTICK_PACKAGE_MAINTAINER STREQUAL "The vantick developers <https://github.com/vantick/vantick>")
  set(VANTICK_PACKAGE_MAINTAINER "The vantick developers <developers@vantick.dev>"
      CACHE STRING "The Maintainer field of the Debian package" FORCE)
endif()

set(CPACK_PACKAGE_NAME vantick)
set(CPACK_PACKAGE_VENDOR vantick)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP port access tester")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "vantick probes a TCP port again and again, in the manner of ping, and\n"
    "writes one line per probe: a reply with the time that opening the\n"
    "connection took, or why it failed.")
set(CPACK_PACKAGE_HOMEPAGE_URL https://vantick.dev)
set(CPACK_PACKAGE_CONTACT ${VANTICK_PACKAGE_MAINTAINER})
# The default preset builds with debug information; the packages do not
# carry it.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(NOT WIN32)
  # --tls loads libssl when it is first needed (Lib/Tls/OpenSslRuntime.cpp),
  # so the tool's link does not name it and dpkg-shlibdeps cannot find it:
  # the package that holds it is named here, as this machine has it.
  set(VANTICK_LIBSSL_PACKAGE libssl3)
  find_program(VANTICK_DPKG_QUERY dpkg-query)
  find_library(VANTICK_LIBSSL_FILE NAMES libssl.so.3)
  if(VANTICK_DPKG_QUERY AND VANTICK_LIBSSL_FILE)
    get_filename_component(libssl_real "${VANTICK_LIBSSL_FILE}" REALPATH)
    execute_process(COMMAND ${VANTICK_DPKG_QUERY} --search "${libssl_real}"
                    OUTPUT_VARIABLE libssl_owner ERROR_QUIET RESULT_VARIABLE libssl_search)
    if(libssl_search EQUAL 0 AND libssl_owner MATCHES "^([^:,]+)")
      set(VANTICK_LIBSSL_PACKAGE ${CMAKE_MATCH_1})
    endif()
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ${VANTICK_LIBSSL_PACKAGE})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(NOT WIN32)
  # The manual compressed, the copyright file and the changelog: added to
  # the package only (cmake/debian/AddPackageFiles.cmake).
  set(CPACK_VANTICK_DEBIAN_COPYRIGHT ${PROJECT_SOURCE_DIR}/cmake/debian/copyright)
  set(CPACK_VANTICK_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${CPACK_VANTICK_DEBIAN_CHANGELOG} @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/AddPackageFiles.cmake)
endif()

include(CPack)
