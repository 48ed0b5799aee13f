# The Windows library that hosts load: tavrin.dll with the seven plain stdcall exports of the
# export list, the version resource, and the mingw runtime linked in so it needs only the
# system's own DLLs. Included from src/CMakeLists.txt for the tavrin target.
#
# Beside it, two import libraries made from the same export list, which map each decorated name
# that tavrin.h makes a compiler ask for (tavrin_init@36) to the plain export: libtavrin.dll.a for
# MinGW (dlltool), tavrin.lib in Microsoft's format (llvm-dlltool). The linker's own import
# library would hold the plain names only, which no caller of tavrin.h asks for.
set(TAVRIN_DEF_FILE ${CMAKE_CURRENT_LIST_DIR}/tavrin.def)
set(TAVRIN_RC_FILE ${PROJECT_BINARY_DIR}/typelib/tavrin.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrin.rc.in ${TAVRIN_RC_FILE} @ONLY)

target_sources(tavrin PRIVATE ${TAVRIN_DEF_FILE} ${TAVRIN_RC_FILE})
set_target_properties(tavrin PROPERTIES OUTPUT_NAME tavrin PREFIX "" IMPORT_PREFIX lib)
# --kill-at: the export list's decorated names are exported without their @n. No time stamp in
# the PE headers, so that the same sources give the same DLL; a release carries no symbols.
target_link_options(tavrin PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined
  -Wl,--kill-at -Wl,--no-insert-timestamp $<$<CONFIG:Release,MinSizeRel>:-s>)
set_property(TARGET tavrin APPEND PROPERTY LINK_DEPENDS ${TAVRIN_DEF_FILE})
# The type library that typelib/CMakeLists.txt writes goes into the resource (1 TYPELIB).
add_dependencies(tavrin tavrin_typelib)
set_source_files_properties(${TAVRIN_RC_FILE} PROPERTIES
  INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/typelib
  OBJECT_DEPENDS ${PROJECT_BINARY_DIR}/typelib/Tavrin.tlb)

find_program(TAVRIN_DLLTOOL NAMES ${TAVRIN_MINGW_PREFIX}-dlltool i686-w64-mingw32-dlltool REQUIRED)
find_program(TAVRIN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(TAVRIN_MS_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/tavrin.lib)

# The MinGW import library replaces the linker's at the same path, so that linking the tavrin
# target in this build works with tavrin.h too.
add_custom_command(TARGET tavrin POST_BUILD
  COMMAND ${TAVRIN_DLLTOOL} --kill-at --deterministic-libraries --input-def ${TAVRIN_DEF_FILE}
          --dllname tavrin.dll --output-lib $<TARGET_LINKER_FILE_NAME:tavrin>
  WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:tavrin>
  COMMENT "MinGW import library libtavrin.dll.a from tavrin.def"
  VERBATIM)
add_custom_command(OUTPUT ${TAVRIN_MS_IMPORT_LIBRARY}
  COMMAND ${TAVRIN_LLVM_DLLTOOL} -m i386 -k -d ${TAVRIN_DEF_FILE} -l ${TAVRIN_MS_IMPORT_LIBRARY}
  DEPENDS ${TAVRIN_DEF_FILE}
  COMMENT "Microsoft-format import library tavrin.lib from tavrin.def"
  VERBATIM)
add_custom_target(tavrin_ms_import_library ALL DEPENDS ${TAVRIN_MS_IMPORT_LIBRARY})
set_target_properties(tavrin_ms_import_library PROPERTIES TAVRIN_FILE ${TAVRIN_MS_IMPORT_LIBRARY})
