# Debian packages through CPack (make deb): libtavrin1 the shared library, libtavrin-dev what a
# program builds against (headers, the .so link, tavrin.pc, the CMake package, the API reference),
# tavrin-tools the tool (with the fleet when TAVRIN_BUILD_FLEET is on) and the simulator with
# their man pages and bash completion, python3-tavrin the Python package over the installed
# libtavrin1 (TAVRIN_INSTALL_PYTHON). Dependencies on system libraries come from dpkg-shlibdeps.
# Configure with CMAKE_INSTALL_PREFIX=/usr.
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "tavrin developers")
set(CPACK_PACKAGE_CONTACT "tavrin developers <tavrin@tavrin.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(tavrin_deb_components Runtime Development Tools)
if(TAVRIN_INSTALL_PYTHON)
  list(APPEND tavrin_deb_components Python)
endif()
set(CPACK_COMPONENTS_ALL ${tavrin_deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavrin.invalid/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# A description's first line is the synopsis; CPack indents the rest and writes blank lines " .".
# CPack puts the summary in front of a description unless the summary is its own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(tavrin_deb_about "The tavrin micro-ohmmeter (eight ranges, 20 milliohm to 200 kilohm)
measures on an RS-232 line. Its driver is a C library with seven functions:
it opens a meter, starts, reads and stops resistance measurements and passes
SCPI commands through.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavrin1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "driver library for the tavrin micro-ohmmeter
${tavrin_deb_about}

This package holds the shared library.")
# ldconfig runs through the trigger; CPack's postinst and postrm also call it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavrin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "driver library for the tavrin micro-ohmmeter (development files)
${tavrin_deb_about}

This package holds the headers, the pkg-config file, the CMake package
(find_package(tavrin)) and the API reference in HTML.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavrin-tools)
set(tavrin_deb_fleet "")
if(TAVRIN_BUILD_FLEET)
  set(tavrin_deb_fleet ", publishes readings to an MQTT broker and collects a
fleet's readings into SQLite, PostgreSQL or CSV")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool and simulator for the tavrin micro-ohmmeter
${tavrin_deb_about}

This package holds tavrin, which measures, logs, passes SCPI through and
traces the wire${tavrin_deb_fleet}, and tavrin-sim, a simulated meter on a
pseudo-terminal.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tavrin)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.8)")
# --simulate runs tavrin-sim from PATH.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS tavrin-tools)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pymeasure, python3-matplotlib")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python package for the tavrin micro-ohmmeter
${tavrin_deb_about}

This package holds the Python package tavrin (tavrin.Meter, python3 -m tavrin,
the pytest plugin, the PyMeasure and asyncio adapters, the panel) over the
installed libtavrin1.")
# Byte-compiled on installation and the compiled files removed before removal, as Debian's
# Python packages do.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/python3-tavrin/postinst
    ${PROJECT_SOURCE_DIR}/packaging/python3-tavrin/prerm)

# Each package carries the copyright file and the Debian changelog under its doc folder.
# The copyright file takes the licence text from LICENSE: its copyright line, then the
# permission text with each line indented and each blank line written " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE tavrin_license_lines)
set(TAVRIN_LICENSE_BODY "")
set(TAVRIN_COPYRIGHT "")
foreach(line IN LISTS tavrin_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(TAVRIN_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(TAVRIN_COPYRIGHT AND line STREQUAL "")
    string(APPEND TAVRIN_LICENSE_BODY " .\n")
  elseif(TAVRIN_COPYRIGHT)
    string(APPEND TAVRIN_LICENSE_BODY " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" TAVRIN_LICENSE_BODY "${TAVRIN_LICENSE_BODY}")
string(REGEX REPLACE "\n$" "" TAVRIN_LICENSE_BODY "${TAVRIN_LICENSE_BODY}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(tavrin_deb_files ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
foreach(component ${tavrin_deb_components})
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component})
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}.lintian-overrides)
  install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME ${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(CPack)
