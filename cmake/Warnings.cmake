# tesmo_warnings(target [ERROR]): warnings on; ERROR makes them fatal.
function(tesmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ARGN STREQUAL "ERROR")
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
