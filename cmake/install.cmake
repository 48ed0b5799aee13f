# Install rules: the shared library (SONAME libtavrin.so.1), the public headers, the tool, a CMake
# package (find_package(tavrin) gives tavrin::tavrin) and a pkg-config file (tavrin.pc).
# The simulator's program installs itself (sim/CMakeLists.txt). Each file belongs to one component,
# and each component becomes one Debian package (cmake/packaging.cmake): Runtime the library,
# Development what a program that uses it builds against, Tools the programs.
include(CMakePackageConfigHelpers)

set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin)

if(TARGET tavrin)
  install(TARGETS tavrin EXPORT tavrinTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT tavrinTargets NAMESPACE tavrin:: DESTINATION ${TAVRIN_CMAKE_DIR}
    COMPONENT Development)
endif()

install(FILES
  ${PROJECT_SOURCE_DIR}/include/tavrin.h
  ${PROJECT_SOURCE_DIR}/include/tavrin_serial.h
  ${PROJECT_SOURCE_DIR}/include/tavrin_messages.def
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

if(TARGET tavrin_tool)
  install(TARGETS tavrin_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
endif()

# The package config: the exported target, and a version file that accepts 1.x.
set(tavrin_config_in ${CMAKE_CURRENT_BINARY_DIR}/tavrinConfig.cmake.in)
file(WRITE ${tavrin_config_in} [=[
# tavrin @PROJECT_VERSION@, under the MIT License (the file LICENSE beside the sources, the
# copyright file of the Debian package).
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/tavrinTargets.cmake")
check_required_components(tavrin)
]=])
configure_package_config_file(${tavrin_config_in} ${CMAKE_CURRENT_BINARY_DIR}/tavrinConfig.cmake
  INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tavrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/tavrinConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/tavrinConfigVersion.cmake
  DESTINATION ${TAVRIN_CMAKE_DIR} COMPONENT Development)

# pkg-config: paths relative to the .pc file, so `cmake --install --prefix DIR` stays right; under
# /usr (the Debian packages) the plain paths, which pkg-config knows as the system's and leaves out.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
   OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tavrin_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(tavrin_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(tavrin_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH tavrin_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" tavrin_pc_up "${tavrin_pc_up}")
  set(tavrin_pc_prefix "\${pcfiledir}/${tavrin_pc_up}")
  set(tavrin_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(tavrin_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tavrin.pc
"prefix=${tavrin_pc_prefix}
libdir=${tavrin_pc_libdir}
includedir=${tavrin_pc_includedir}

Name: tavrin
Description: ${PROJECT_DESCRIPTION}
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -ltavrin
Cflags: -I\${includedir}
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavrin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)

# The Python package over the installed library (python3-tavrin): the modules and the panel's page
# as they are in the sources, the status sentences and the version. It finds libtavrin.so.1 on
# the system's library path and tavrin-sim on PATH.
if(TAVRIN_INSTALL_PYTHON)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tavrin/ DESTINATION ${TAVRIN_PYTHON_INSTALL_DIR}/tavrin
    COMPONENT Python
    FILES_MATCHING PATTERN "*.py" PATTERN "*.html" PATTERN "*.css" PATTERN "*.js"
    PATTERN "__pycache__" EXCLUDE PATTERN "_version.py" EXCLUDE)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python-install/_version.py
    CONTENT "version = \"${PROJECT_VERSION}\"\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python-install/_version.py
    ${PROJECT_SOURCE_DIR}/include/tavrin_messages.def
    DESTINATION ${TAVRIN_PYTHON_INSTALL_DIR}/tavrin COMPONENT Python)
endif()

# The licence beside the files of a `cmake --install`; the Debian packages carry it in their
# copyright files instead, so CPack leaves this component out.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT License)
