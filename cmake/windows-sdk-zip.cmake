# Runs in CPack once the Windows SDK zip is written (CPACK_POST_BUILD_SCRIPTS) and writes it
# again with windows-sdk-zip.py, so that the same commit gives the same bytes: sorted entries,
# one time for all (SOURCE_DATE_EPOCH when set, else the time of the commit the sources are at,
# else 1980-01-01), no owner. CPack goes on when this script fails; scripts/windows-sdk.sh and
# the tests read its log.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CPACK_TAVRIN_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 315532800)
  endif()
endif()

# The staged folder is the zip's one top folder; entries are named from the folder above it.
get_filename_component(staged ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
foreach(zip ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND ${CPACK_TAVRIN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/windows-sdk-zip.py
                          ${zip} ${staged} ${CPACK_PACKAGE_FILE_NAME} ${epoch}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Error: could not write ${zip} again")
  endif()
endforeach()
