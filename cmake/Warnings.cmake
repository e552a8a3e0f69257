# SPDX-License-Identifier: MIT
# Every target of ours compiles with the same warnings, fatal unless
# TESMO_WERROR is off (for a compiler newer than the one the project builds
# with, whose new warnings should not stop a user's build).
option(TESMO_WERROR "Make compiler warnings errors on every target of the project" ON)

# tesmo_warnings(target): the project's warnings on target.
function(tesmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TESMO_WERROR}>:-Werror>)
endfunction()
