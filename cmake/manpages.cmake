# The man pages tavrin(1) and tavrin-sim(1) and the programs' bash completion, both written at
# build time from the programs' own --help, so they say what the programs take. Linux builds only
# (the programs must run here); the man pages need help2man.
if(NOT TAVRIN_BUILD_MAN OR WIN32 OR CMAKE_CROSSCOMPILING OR NOT TARGET tavrin_tool
   OR NOT TARGET tavrin-sim)
  return()
endif()

set(tavrin_subcommands measure scpi sim ports)
if(TAVRIN_BUILD_FLEET)
  list(APPEND tavrin_subcommands collect)
endif()
set(tavrin_shell_dir ${CMAKE_BINARY_DIR}/share)

find_program(TAVRIN_HELP2MAN help2man)
if(TAVRIN_HELP2MAN)
  set(tavrin_man_pages ${tavrin_shell_dir}/man/tavrin.1.gz ${tavrin_shell_dir}/man/tavrin-sim.1.gz)
  add_custom_command(OUTPUT ${tavrin_shell_dir}/man/tavrin.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_shell_dir}/man
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/manpage.sh ${TAVRIN_HELP2MAN} $<TARGET_FILE:tavrin_tool>
            "measure, log and pass SCPI to a tavrin micro-ohmmeter" "tavrin-sim(1)"
            ${PROJECT_SOURCE_DIR}/cmake/tavrin.1.h2m ${tavrin_shell_dir}/man/tavrin.1.gz
            ${tavrin_subcommands}
    DEPENDS tavrin_tool ${PROJECT_SOURCE_DIR}/cmake/manpage.sh ${PROJECT_SOURCE_DIR}/cmake/help2roff.awk
            ${PROJECT_SOURCE_DIR}/cmake/tavrin.1.h2m
    VERBATIM)
  add_custom_command(OUTPUT ${tavrin_shell_dir}/man/tavrin-sim.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_shell_dir}/man
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/manpage.sh ${TAVRIN_HELP2MAN} $<TARGET_FILE:tavrin-sim>
            "a simulated tavrin micro-ohmmeter on a pseudo-terminal" "tavrin(1)"
            ${PROJECT_SOURCE_DIR}/cmake/tavrin-sim.1.h2m ${tavrin_shell_dir}/man/tavrin-sim.1.gz
    DEPENDS tavrin-sim ${PROJECT_SOURCE_DIR}/cmake/manpage.sh ${PROJECT_SOURCE_DIR}/cmake/tavrin-sim.1.h2m
    VERBATIM)
  install(FILES ${tavrin_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
else()
  message(STATUS "help2man not found: no man pages (install help2man)")
endif()

set(tavrin_completions ${tavrin_shell_dir}/completions/tavrin ${tavrin_shell_dir}/completions/tavrin-sim)
add_custom_command(OUTPUT ${tavrin_shell_dir}/completions/tavrin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_shell_dir}/completions
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/completion.sh $<TARGET_FILE:tavrin_tool> tavrin
          ${tavrin_shell_dir}/completions/tavrin ${tavrin_subcommands}
  DEPENDS tavrin_tool ${PROJECT_SOURCE_DIR}/cmake/completion.sh
  VERBATIM)
add_custom_command(OUTPUT ${tavrin_shell_dir}/completions/tavrin-sim
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrin_shell_dir}/completions
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/completion.sh $<TARGET_FILE:tavrin-sim> tavrin-sim
          ${tavrin_shell_dir}/completions/tavrin-sim
  DEPENDS tavrin-sim ${PROJECT_SOURCE_DIR}/cmake/completion.sh
  VERBATIM)
add_custom_target(tavrin_shell_files ALL DEPENDS ${tavrin_man_pages} ${tavrin_completions})

# Where bash-completion looks for a command's completion under this prefix.
set(TAVRIN_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "Folder of the bash completions, relative to the prefix")
install(FILES ${tavrin_completions} DESTINATION ${TAVRIN_BASH_COMPLETION_DIR} COMPONENT Tools)
