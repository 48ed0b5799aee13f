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
