# SPDX-License-Identifier: MIT
# Install rules, in two components, each of which works alone:
#
#   tools    the runner, raw2png and rawscan in bin/, with all they load at run
#            time: the host libraries and the plug-in in lib/tesmocpp/, the
#            tools' scripts and the finder's FFI header in
#            share/tesmocpp/tools/; their man pages in
#            share/man/man1/ (where help2man is installed), their bash
#            completion in share/bash-completion/completions/, and the docs in
#            share/doc/tesmocpp/ (the native build only: the deliverable builds
#            load their host libraries by the host's own layout)
#   plugin   the build's plug-in: in lib/tesmocpp/ beside the host libraries
#            on the native build, where the runner looks for it; in bin/, the
#            host's own folder, on each deliverable build
#
#   cmake --install build/native --prefix ~/.local [--component tools]
#
# The installed commands find their libraries through RUNPATH $ORIGIN/../lib/tesmocpp
# and their plug-in and scripts from their own folder, so they run from any
# directory and from PATH, whatever the prefix.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(TESMO_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tesmocpp)
set(TESMO_INSTALL_TOOLDIR ${CMAKE_INSTALL_DATADIR}/tesmocpp/tools)
# The same places seen from the installed commands' folder, with a trailing slash.
file(RELATIVE_PATH TESMO_LIBDIR_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${TESMO_INSTALL_LIBDIR}/)
file(RELATIVE_PATH TESMO_TOOLDIR_FROM_BINDIR /${CMAKE_INSTALL_BINDIR} /${TESMO_INSTALL_TOOLDIR}/)
string(APPEND TESMO_LIBDIR_FROM_BINDIR /)
string(APPEND TESMO_TOOLDIR_FROM_BINDIR /)

# tesmo_install_rules(): called once every target exists.
function(tesmo_install_rules)
  include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Deliverable.cmake)
  _tesmo_deliverable(deliverable)
  if(NOT "${deliverable}" STREQUAL "" OR WIN32 OR NOT TESMO_HOST)
    # The deliverable alone: lua-vormet and luaqin are the host's own there.
    install(TARGETS tesmocpp
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plugin
            LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plugin
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT plugin-link EXCLUDE_FROM_ALL)
    return()
  endif()
  # The tools load the plug-in: it comes with them, and alone in its own component.
  foreach(component IN ITEMS plugin tools)
    install(TARGETS tesmocpp LIBRARY DESTINATION ${TESMO_INSTALL_LIBDIR} COMPONENT ${component})
  endforeach()
  install(TARGETS tesmo raw2png rawscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS lua-vormet luaqin LIBRARY DESTINATION ${TESMO_INSTALL_LIBDIR} COMPONENT tools)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/ DESTINATION ${TESMO_INSTALL_TOOLDIR} COMPONENT tools
          FILES_MATCHING PATTERN "*.lua" PATTERN "*.h")
  _tesmo_install_docs()
  _tesmo_man_pages(tesmo "run a Lua script with the tesmocpp plug-in loaded"
                   raw2png "turn raw pixel bytes into PNG pictures"
                   rawscan "find the layout of raw pictures in a dump")
  # One completion for the three commands, under each one's name as bash-completion looks them up.
  foreach(command IN ITEMS tesmo raw2png rawscan)
    install(FILES ${CMAKE_SOURCE_DIR}/completion/tesmocpp.bash RENAME ${command} COMPONENT tools
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endforeach()
endfunction()

# The README, the licence and docs/ in share/doc/tesmocpp, laid out as in the
# sources so that their links hold.
function(_tesmo_install_docs)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT tools)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/raw2png-example.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          COMPONENT tools)
endfunction()

# Man pages where help2man is installed, on a build whose commands run plainly
# (a sanitizer's exit status at the end of a run would fail help2man).
find_program(TESMO_HELP2MAN help2man)
if(TESMO_HELP2MAN AND "${TESMO_SANITIZE}" STREQUAL "" AND NOT TESMO_FUZZ)
  set(TESMO_MAN_PAGES ON)
else()
  set(TESMO_MAN_PAGES OFF)
endif()

# _tesmo_man_pages(COMMAND DESCRIPTION ...): each command's man page, made by
# help2man from its --help and --version at build time and installed to
# share/man/man1; skipped, in one line, where they can't be made.
function(_tesmo_man_pages)
  if(NOT TESMO_HELP2MAN)
    message(STATUS "Man pages: skipped, help2man is not installed")
    return()
  elseif(NOT TESMO_MAN_PAGES)
    message(STATUS "Man pages: skipped on a sanitizer build")
    return()
  endif()
  set(pages "")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.lua)
  while(ARGN)
    list(POP_FRONT ARGN command description)
    set(page ${CMAKE_BINARY_DIR}/man/${command}.1)
    # The C locale: help2man reads the English headings of --help. It runs the
    # command through the shell, which would split a folder's name at a space:
    # the command is named from its own folder.
    add_custom_command(OUTPUT ${page}
                       COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${TESMO_HELP2MAN} --no-info --section=1
                               "--name=${description}" --output=${page} ./$<TARGET_FILE_NAME:${command}>
                       WORKING_DIRECTORY $<TARGET_FILE_DIR:${command}>
                       DEPENDS ${command} ${scripts} VERBATIM)
    list(APPEND pages ${page})
  endwhile()
  add_custom_target(man-pages ALL DEPENDS ${pages})
  # The commands load the plug-in before anything, and the tools' --help comes from their scripts.
  add_dependencies(man-pages tesmocpp tool-scripts)
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
