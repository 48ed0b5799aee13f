# The wheel (make wheel): the Python package with the built libtavrin.so.1, the simulator program
# tavrin-sim and the status sentences, tagged py3-none-<platform>. Built offline from Debian's
# python3-build, python3-setuptools and python3-wheel (no build isolation, nothing downloaded).
if(WIN32 OR CMAKE_CROSSCOMPILING OR NOT TARGET tavrin OR NOT TARGET tavrin-sim)
  return()
endif()

# The first interpreter that has the build front end: Debian's, unless another is named.
tavrin_find_python(tavrin_wheel_python TAVRIN_WHEEL_PYTHON
                   "Python interpreter with build, setuptools and wheel"
                   "import build, setuptools, wheel")
if(NOT tavrin_wheel_python)
  set(tavrin_wheel_python python3)
  message(STATUS "wheel: no python3 with build, setuptools and wheel (install python3-build)")
endif()

set(TAVRIN_WHEEL_DIR ${CMAKE_BINARY_DIR}/wheel)
set(tavrin_wheel_stage ${CMAKE_BINARY_DIR}/wheel-stage)
set(TAVRIN_WHEEL_FILE
    ${TAVRIN_WHEEL_DIR}/tavrin-${PROJECT_VERSION}-py3-none-linux_${CMAKE_SYSTEM_PROCESSOR}.whl)
# Included from python/CMakeLists.txt, which names the modules (tavrin_python_modules).

add_custom_target(wheel
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${tavrin_wheel_stage} ${TAVRIN_WHEEL_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_wheel_stage}/tavrin
  COMMAND ${CMAKE_COMMAND} -E copy ${tavrin_python_modules} ${TAVRIN_PYTHON_STAGE}/tavrin/_version.py
          ${PROJECT_SOURCE_DIR}/include/tavrin_messages.def ${tavrin_wheel_stage}/tavrin/
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_wheel_stage}/tavrin/_panel
  COMMAND ${CMAKE_COMMAND} -E copy ${tavrin_panel_files} ${tavrin_wheel_stage}/tavrin/_panel/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/python/pyproject.toml
          ${PROJECT_SOURCE_DIR}/python/setup.py ${PROJECT_SOURCE_DIR}/LICENSE ${tavrin_wheel_stage}/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tavrin>
          ${tavrin_wheel_stage}/tavrin/$<TARGET_SONAME_FILE_NAME:tavrin>
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tavrin-sim> ${tavrin_wheel_stage}/tavrin/
  COMMAND ${CMAKE_STRIP} --strip-unneeded ${tavrin_wheel_stage}/tavrin/$<TARGET_SONAME_FILE_NAME:tavrin>
          ${tavrin_wheel_stage}/tavrin/tavrin-sim
  COMMAND ${tavrin_wheel_python} -m build --wheel --no-isolation --outdir ${TAVRIN_WHEEL_DIR}
          ${tavrin_wheel_stage}
  DEPENDS tavrin tavrin-sim
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the wheel in ${TAVRIN_WHEEL_DIR}"
  VERBATIM)
