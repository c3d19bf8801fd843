# Compiler settings shared by every target of the project.

function(quarvo_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(QUARVO_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wsign-conversion)
    # clang checks the locking against the GUARDED_BY annotations.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${target} PRIVATE -Wthread-safety)
    endif()
    if(QUARVO_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
