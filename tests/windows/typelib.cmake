# The type library inside tavrin.dll, read back under Wine through the system's LoadTypeLibEx,
# ITypeLib, ITypeInfo and GetDllEntry. Included from tests/windows/CMakeLists.txt.
if(NOT WIN32 OR NOT TARGET tavrin)
  return()
endif()

add_executable(typelib_wine_test ${CMAKE_CURRENT_LIST_DIR}/typelib_test.cpp)
target_link_libraries(typelib_wine_test PRIVATE oleaut32 ole32 uuid)
add_dependencies(typelib_wine_test tavrin)

add_test(NAME typelib_wine COMMAND typelib_wine_test $<TARGET_FILE:tavrin>)
# The first program run under Wine makes the build's prefix, which takes a while.
set_tests_properties(typelib_wine PROPERTIES TIMEOUT 300 LABELS windows)
