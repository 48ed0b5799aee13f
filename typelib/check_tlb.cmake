# Checks on the written Tavrin.tlb, run by ctest as `cmake -DCHECK=... -P check_tlb.cmake`.
#   CHECK=winedump      winedump (Debian: wine64-tools) parses every segment and member block
#                       (-DWINEDUMP=path -DTLB=file)
#   CHECK=reproducible  a second run of the generator writes the same bytes
#                       (-DGEN=generator -DTLB=file -DOUT=scratch file)
if(CHECK STREQUAL "winedump")
  if(NOT WINEDUMP)
    message(FATAL_ERROR "winedump not found: install Debian's wine64-tools")
  endif()
  execute_process(COMMAND ${WINEDUMP} -j tlb ${TLB}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "winedump failed (${rc}):\n${err}\n${out}")
  endif()
  # winedump walks the file by the directory and the member offsets. It prints "unknown" for
  # every int that belongs to nothing it knows, and one final "unknown = ffffffffh" when its
  # read runs past the end of the file.
  string(REGEX MATCHALL "unknown = [0-9a-f]+h" unknowns "${out}")
  if(NOT unknowns STREQUAL "unknown = ffffffffh"
     OR NOT out MATCHES "unknown = ffffffffh\nDone dumping [^\n]*\n?$")
    message(FATAL_ERROR "winedump found bytes outside every segment and member block:\n${out}")
  endif()
  foreach(item "TypeInfo 4 {" "FuncRecord 0 {" "VarRecord 11 {" "GuidEntry 0 {" "TYPEDESC 1 {"
               "name = \"tavrin_receive_scpi\"" "string = \"Receive a SCPI-Message\"")
    string(FIND "${out}" "${item}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "winedump did not show ${item}:\n${out}")
    endif()
  endforeach()
elseif(CHECK STREQUAL "reproducible")
  file(REMOVE ${OUT})
  execute_process(COMMAND ${GEN} ${OUT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the generator failed (${rc})")
  endif()
  file(SHA256 ${TLB} built)
  file(SHA256 ${OUT} again)
  if(NOT built STREQUAL again)
    message(FATAL_ERROR "a second run wrote different bytes: ${TLB} ${OUT}")
  endif()
  file(REMOVE ${OUT})
else()
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()
