# The Windows SDK: what a Windows developer needs to call tavrin.dll, as one zip made by CPack
# (`make windows` -> dist/tavrin-<version>-win32.zip). Only the Windows cross build includes this
# file. Everything goes into the install component windows-sdk, the only one the zip holds:
#   bin/tavrin.dll                    the driver
#   lib/libtavrin.dll.a, lib/tavrin.lib, lib/tavrin.def
#                                     import libraries for MinGW and for Microsoft's linker, and
#                                     the export list both are made from
#   include/                          the public headers and the status sentences
#   typelib/Tavrin.tlb                the type library (also inside the DLL)
#   examples/                         a C program with its build lines for MinGW and Microsoft C
#   LICENSE, README-windows.md
if(NOT TARGET tavrin OR NOT TARGET tavrin_ms_import_library)
  return()
endif()

set(TAVRIN_SDK_COMPONENT windows-sdk)
get_target_property(TAVRIN_MS_IMPORT_LIBRARY tavrin_ms_import_library TAVRIN_FILE)
install(FILES $<TARGET_FILE:tavrin> DESTINATION bin COMPONENT ${TAVRIN_SDK_COMPONENT})
install(FILES
  $<TARGET_LINKER_FILE:tavrin>
  ${TAVRIN_MS_IMPORT_LIBRARY}
  ${PROJECT_SOURCE_DIR}/typelib/tavrin.def
  DESTINATION lib COMPONENT ${TAVRIN_SDK_COMPONENT})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/tavrin.h
  ${PROJECT_SOURCE_DIR}/include/tavrin_serial.h
  ${PROJECT_SOURCE_DIR}/include/tavrin_messages.def
  DESTINATION include COMPONENT ${TAVRIN_SDK_COMPONENT})
install(FILES ${PROJECT_BINARY_DIR}/typelib/Tavrin.tlb
  DESTINATION typelib COMPONENT ${TAVRIN_SDK_COMPONENT})
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/windows/measure.c
  ${PROJECT_SOURCE_DIR}/examples/windows/build-msvc.bat
  DESTINATION examples COMPONENT ${TAVRIN_SDK_COMPONENT})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/windows/build-mingw.sh
  DESTINATION examples COMPONENT ${TAVRIN_SDK_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/README-windows.md
  DESTINATION . COMPONENT ${TAVRIN_SDK_COMPONENT})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "tavrin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}: Windows SDK (32-bit)")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
# One folder of that name in the zip, so that unpacking it puts nothing else around.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};${TAVRIN_SDK_COMPONENT};/")
# The same commit gives the same zip: cmake/windows-sdk-zip.cmake writes it in a fixed form.
find_program(TAVRIN_PYTHON NAMES python3 REQUIRED)
set(CPACK_TAVRIN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TAVRIN_PYTHON ${TAVRIN_PYTHON})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/windows-sdk-zip.cmake)
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
