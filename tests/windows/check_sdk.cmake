cmake_minimum_required(VERSION 3.20)
# Checks of the Windows SDK zip that scripts/windows-sdk.sh makes.
#   CHECK=listing   -DZIP=<zip> -DUNZIP=<unzip> -DVERSION=<x.y.z>
#       the zip's name carries the project's version, and it holds exactly the SDK's files,
#       sorted, in one folder of the zip's name
#   CHECK=import_libraries  -DLIB=<tavrin.lib> -DDLL_A=<libtavrin.dll.a> -DREADOBJ=<llvm-readobj>
#       -DNM=<llvm-nm>
#       tavrin.lib in Microsoft's short import format: one member per function, each naming
#       tavrin.dll, its decorated symbol and import thunk, and the plain name by undecoration;
#       libtavrin.dll.a defines the same decorated symbols
# Both are for the 32-bit library: the decorated names carry the argument bytes.
set(functions tavrin_init@36 tavrin_close@4 tavrin_send_scpi@8 tavrin_receive_scpi@12
    tavrin_meas_start@4 tavrin_meas_read@12 tavrin_meas_stop@4)

function(check_listing)
  get_filename_component(name ${ZIP} NAME)
  set(top tavrin-${VERSION}-win32)
  if(NOT name STREQUAL "${top}.zip")
    message(FATAL_ERROR "the zip is named ${name}, not ${top}.zip")
  endif()
  execute_process(COMMAND ${UNZIP} -Z1 ${ZIP} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${UNZIP} -Z1 ${ZIP} failed")
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" entries "${listing}")
  set(expected "")
  foreach(file LICENSE README-windows.md bin/tavrin.dll
      examples/build-mingw.sh examples/build-msvc.bat examples/measure.c
      include/tavrin.h include/tavrin_messages.def include/tavrin_serial.h
      lib/libtavrin.dll.a lib/tavrin.def lib/tavrin.lib typelib/Tavrin.tlb)
    list(APPEND expected ${top}/${file})
  endforeach()
  if(NOT entries STREQUAL expected)
    string(REPLACE ";" "\n  " got "${entries}")
    string(REPLACE ";" "\n  " want "${expected}")
    message(FATAL_ERROR "the zip holds\n  ${got}\nand should hold, in this order,\n  ${want}")
  endif()
  string(REPLACE "\n" "\n  " listing "${listing}")
  message(STATUS "${name}:\n  ${listing}")
endfunction()

function(check_import_libraries)
  execute_process(COMMAND ${READOBJ} ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READOBJ} ${LIB} failed")
  endif()
  # One block per short import member, from "File: tavrin.dll" to its last symbol.
  string(REGEX MATCHALL "File: [^\n]+\nFormat: COFF-import-file\n(([A-Za-z ]+: [^\n]+\n)+)"
         members "${dump}")
  list(LENGTH members count)
  list(LENGTH functions want)
  if(NOT count EQUAL want)
    message(FATAL_ERROR "${LIB} holds ${count} import members, not ${want}:\n${dump}")
  endif()
  set(problems "")
  foreach(fn ${functions})
    set(found FALSE)
    foreach(member ${members})
      if(member MATCHES "\nSymbol: _${fn}\n")
        set(found TRUE)
        foreach(line "File: tavrin.dll\n" "\nType: code\n" "\nName type: undecorate\n"
                     "\nSymbol: __imp__${fn}\n")
          string(FIND "${member}" "${line}" at)
          if(at EQUAL -1)
            string(STRIP "${line}" line)
            string(APPEND problems "_${fn}: no '${line}'\n")
          endif()
        endforeach()
      endif()
    endforeach()
    if(NOT found)
      string(APPEND problems "no member for _${fn}\n")
    endif()
  endforeach()
  # The import descriptor that names the DLL for the linker.
  execute_process(COMMAND ${NM} ${LIB} OUTPUT_VARIABLE lib_symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT lib_symbols MATCHES "I __IMPORT_DESCRIPTOR_tavrin\n")
    string(APPEND problems "${LIB}: no __IMPORT_DESCRIPTOR_tavrin\n")
  endif()
  execute_process(COMMAND ${NM} ${DLL_A} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${DLL_A} failed")
  endif()
  foreach(fn ${functions})
    if(NOT symbols MATCHES "T _${fn}\n" OR NOT symbols MATCHES "I __imp__${fn}\n")
      string(APPEND problems "${DLL_A}: no _${fn} with its __imp__${fn}\n")
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR "${problems}")
  endif()
  list(JOIN members "\n" members_text)
  message(STATUS "${LIB}:\n${members_text}")
endfunction()

if(CHECK STREQUAL "listing")
  check_listing()
elseif(CHECK STREQUAL "import_libraries")
  check_import_libraries()
else()
  message(FATAL_ERROR "CHECK must be listing or import_libraries")
endif()
