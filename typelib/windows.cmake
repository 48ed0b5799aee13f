# The Windows library that hosts load: tavrin.dll with the seven plain stdcall exports of the
# export list, the version resource, and the mingw runtime linked in so it needs only the
# system's own DLLs. Included from src/CMakeLists.txt for the tavrin target.
target_sources(tavrin PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tavrin.def
  ${CMAKE_CURRENT_LIST_DIR}/tavrin.rc)
set_target_properties(tavrin PROPERTIES OUTPUT_NAME tavrin PREFIX "" IMPORT_PREFIX "")
# No time stamp in the PE headers, so that the same sources give the same DLL.
target_link_options(tavrin PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined
  -Wl,--no-insert-timestamp)
set_property(TARGET tavrin APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tavrin.def)
# The type library that typelib/CMakeLists.txt writes goes into the resource (1 TYPELIB).
add_dependencies(tavrin tavrin_typelib)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tavrin.rc PROPERTIES
  INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/typelib
  OBJECT_DEPENDS ${PROJECT_BINARY_DIR}/typelib/Tavrin.tlb)
