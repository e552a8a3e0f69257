# Install rules, in two components:
#
#   tools    the runner, raw2png and rawscan in bin/, the host libraries in
#            lib/tesmocpp/, the tools' scripts in share/tesmocpp/tools/ (the
#            native build only: the deliverable builds load their host
#            libraries by the host's own layout)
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
  install(TARGETS tesmocpp LIBRARY DESTINATION ${TESMO_INSTALL_LIBDIR} COMPONENT plugin)
  install(TARGETS tesmo raw2png rawscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS lua-vormet luaqin LIBRARY DESTINATION ${TESMO_INSTALL_LIBDIR} COMPONENT tools)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/ DESTINATION ${TESMO_INSTALL_TOOLDIR} COMPONENT tools
          FILES_MATCHING PATTERN "*.lua")
endfunction()
