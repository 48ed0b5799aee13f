cmake_minimum_required(VERSION 3.20)
# Checks tavrin.dll as objdump -p shows it: a 32-bit DLL whose export table holds exactly the
# seven plain names, and whose imports are Windows system DLLs only (no mingw runtime DLLs).
# cmake -DOBJDUMP=<objdump> -DDLL=<tavrin.dll> -P check_dll.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

set(problems "")
if(NOT dump MATCHES "file format pei-i386")
  string(APPEND problems "not a 32-bit (i386) PE file\n")
endif()

# The names of "[Ordinal/Name Pointer] Table", up to the blank line that ends it.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exports "")
foreach(row ${rows})
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exports "${name}")
endforeach()
list(SORT exports)
set(expected tavrin_close tavrin_init tavrin_meas_read tavrin_meas_start tavrin_meas_stop
    tavrin_receive_scpi tavrin_send_scpi)
if(NOT exports STREQUAL expected)
  string(APPEND problems "exports are [${exports}], expected [${expected}]\n")
endif()

# Windows' own libraries; anything else (libstdc++-6.dll, libgcc_s_dw2-1.dll,
# libwinpthread-1.dll) would have to be shipped beside the DLL.
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll advapi32.dll user32.dll ws2_32.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(imported "")
foreach(line ${imports})
  string(REGEX REPLACE "^DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND imported "${name}")
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST system_dlls)
    string(APPEND problems "imports ${name}, which is not a Windows system DLL\n")
  endif()
endforeach()
if(NOT imported)
  string(APPEND problems "no imports found: objdump output not understood\n")
endif()

if(problems)
  message(FATAL_ERROR "${DLL}:\n${problems}")
endif()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imported}")
