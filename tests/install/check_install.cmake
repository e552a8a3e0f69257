# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and runs what was installed, from a
# folder that is neither the prefix nor the build: every file the commands
# need must come from the prefix.

function(fail)
  string(JOIN "" message ${ARGN})
  message(FATAL_ERROR "${message}")
endfunction()

# run(NAME OUTPUT_VAR command...): runs in the folder elsewhere/ with a PATH
# holding only the prefix's bin/ and the system's; fails on a non-zero exit.
function(run name out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${PREFIX}/${BINDIR}:/usr/bin:/bin" ${ARGN}
                  WORKING_DIRECTORY ${ELSEWHERE} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    fail("${name}: exit ${status}\n${output}${error}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

# install_into(prefix [--component NAME]): a clean install; the files it made, relative to prefix.
function(install_into prefix out)
  file(REMOVE_RECURSE ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    fail("cmake --install ${ARGN}: exit ${status}\n${error}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(expect_files label actual expected)
  list(SORT expected)
  if(NOT actual STREQUAL expected)
    string(REPLACE ";" "\n  " actual "${actual}")
    string(REPLACE ";" "\n  " expected "${expected}")
    fail("${label}: installed\n  ${actual}\nexpected\n  ${expected}")
  endif()
endfunction()

# The tools component alone, in which the commands run below.
set(PREFIX ${OUT}/tools)
set(ELSEWHERE ${OUT}/elsewhere)
file(REMOVE_RECURSE ${ELSEWHERE})
file(MAKE_DIRECTORY ${ELSEWHERE})

# The layout, component by component and whole, each in a prefix of its own.
# The tools come with all they load and all that documents them.
file(GLOB_RECURSE scripts LIST_DIRECTORIES false RELATIVE ${TOOLS} ${TOOLS}/*.lua ${TOOLS}/*.h)
list(TRANSFORM scripts PREPEND ${TOOLDIR}/)
file(GLOB_RECURSE docs LIST_DIRECTORIES false RELATIVE ${SOURCE} ${SOURCE}/docs/*)
list(APPEND docs README.md LICENSE examples/raw2png-example.png)
list(TRANSFORM docs PREPEND ${DOCDIR}/)
set(plugin_files ${LIBDIR}/tesmocpp.so)
set(tool_files ${BINDIR}/raw2png ${BINDIR}/rawscan ${BINDIR}/tesmo ${LIBDIR}/lua-vormet.so ${LIBDIR}/luaqin.so
               ${plugin_files} ${scripts} ${docs})
foreach(command IN ITEMS raw2png rawscan tesmo)
  list(APPEND tool_files ${DATADIR}/bash-completion/completions/${command})
  if(MAN_PAGES)
    list(APPEND tool_files ${MANDIR}/man1/${command}.1)
  endif()
endforeach()
install_into(${OUT}/everything installed)
expect_files("everything" "${installed}" "${tool_files}")
install_into(${OUT}/plugin installed --component plugin)
expect_files("--component plugin" "${installed}" "${plugin_files}")
install_into(${PREFIX} installed --component tools)
expect_files("--component tools" "${installed}" "${tool_files}")

# Each command by its name on PATH says the project's version.
foreach(command IN ITEMS tesmo raw2png rawscan)
  run(${command} said ${command} --version)
  if(NOT said STREQUAL "${command} ${VERSION}\n")
    fail("${command} --version said \"${said}\", expected \"${command} ${VERSION}\"")
  endif()
endforeach()

# The installed runner loads the installed libraries and plug-in, and the
# scripts see the same version.
file(WRITE ${ELSEWHERE}/maps.lua [[
local maps = io.open("/proc/self/maps"):read("*a")
for name in ("lua-vormet.so luaqin.so tesmocpp.so"):gmatch("%S+") do
  local path = maps:match(" (/[^\n]*/" .. name:gsub("%p", "%%%0") .. ")\n")
  print(name, path)
end
print("version", tesmo.version)
]])
run(tesmo loaded tesmo -v -1 maps.lua)
file(REAL_PATH ${PREFIX}/${LIBDIR} libdir)
foreach(name IN ITEMS lua-vormet.so luaqin.so tesmocpp.so)
  if(NOT loaded MATCHES "${name}\t${libdir}/${name}\n")
    fail("the installed runner did not load ${libdir}/${name}:\n${loaded}")
  endif()
endforeach()
if(NOT loaded MATCHES "version\t${VERSION}\n")
  fail("tesmo.version is not ${VERSION}:\n${loaded}")
endif()

# raw2png through PATH from elsewhere writes what the build's raw2png writes;
# rawscan finds its modules in the installed tools folder.
set(options --width 96 --height 64 --bpp 24 --flipy)
run(raw2png said raw2png ${SAMPLES}/picture-24-bottomup.raw installed.png ${options})
execute_process(COMMAND ${BUILD}/bin/raw2png ${SAMPLES}/picture-24-bottomup.raw ${ELSEWHERE}/built.png ${options}
                RESULT_VARIABLE status OUTPUT_QUIET)
file(SHA256 ${ELSEWHERE}/installed.png installed)
file(SHA256 ${ELSEWHERE}/built.png built)
if(NOT status EQUAL 0 OR NOT installed STREQUAL built)
  fail("the installed raw2png wrote another picture than the build's (${status})")
endif()
run(rawscan said rawscan ${SAMPLES}/picture-24-bottomup.raw --top 1)
if(NOT said MATCHES "raw2png .*--width 96")
  fail("the installed rawscan did not find the sample's width:\n${said}")
endif()
message(STATUS "installed into ${PREFIX}: ${CMAKE_MATCH_0}")

# An install that lost its plug-in says so, naming where it belongs.
file(REMOVE ${PREFIX}/${LIBDIR}/tesmocpp.so)
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${PREFIX}/${BINDIR}:/usr/bin:/bin" raw2png --version
                WORKING_DIRECTORY ${ELSEWHERE} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
string(FIND "${error}" "can't load plug-in ${PREFIX}/${BINDIR}/../${LIBDIR}/tesmocpp.so: " at)
if(NOT status EQUAL 3 OR NOT at EQUAL 0)
  fail("raw2png without its plug-in: exit ${status}, expected 3 and the installed plug-in's place:\n${error}")
endif()
