# find_package for what an enabled build option needs: a missing package stops the configure step
# and names the option that wants it, the Debian package that has it and the way to do without.
#   tavrin_require_package(<option> <debian package> <find_package arguments...>)
macro(tavrin_require_package option debian package)
  find_package(${package} ${ARGN})
  if(NOT ${package}_FOUND)
    message(FATAL_ERROR "${option} needs ${package} (Debian: ${debian}): install it, or configure "
                        "with -D${option}=OFF")
  endif()
endmacro()

# Stops the configure step when an enabled option needs another one that is off.
function(tavrin_require_option option needed why)
  if(${option} AND NOT ${needed})
    message(FATAL_ERROR "${option} needs ${needed} (${why}): turn both on, or ${option} off")
  endif()
endfunction()

# The same for a library found through pkg-config: an imported target PkgConfig::<prefix>.
#   tavrin_require_pkg_config(<option> <debian package> <prefix> <pkg-config module>)
macro(tavrin_require_pkg_config option debian prefix module)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  endif()
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${option} needs ${module} (Debian: ${debian}, found through pkg-config, "
                        "Debian: pkgconf): install it, or configure with -D${option}=OFF")
  endif()
endmacro()

# The first Python interpreter that runs <import>: the one the cache variable <cache> names,
# else Debian's /usr/bin/python3 (where Debian's python3-* modules are), else python3 on PATH
# (pyenv or a venv, which may lack them). <out> is empty when none does.
#   tavrin_find_python(<out> <cache variable> <cache doc> <import statement>)
function(tavrin_find_python out cache doc import)
  set(${cache} "" CACHE FILEPATH "${doc}")
  set(found "${${cache}}")
  if(NOT found)
    find_program(tavrin_path_python3 NAMES python3 NO_CACHE)
    foreach(candidate /usr/bin/python3 ${tavrin_path_python3})
      if(EXISTS ${candidate})
        execute_process(COMMAND ${candidate} -c "${import}" RESULT_VARIABLE failed
                        OUTPUT_QUIET ERROR_QUIET)
        if(failed EQUAL 0)
          set(found ${candidate})
          break()
        endif()
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
