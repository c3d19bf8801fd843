# QUARVO_SANITIZE: the sanitizer builds that CI runs natively.
#
#   address  AddressSanitizer (leak checking included) and UndefinedBehavior-
#            Sanitizer, every report fatal
#   thread   ThreadSanitizer
#
# Every target of the tree is instrumented, the module file included, so the
# black-box tests that load Quarvo.so run it under the same runtime as the
# program that loads it. Native builds only: the runtimes are Linux's.
set(QUARVO_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty for none")
set_property(CACHE QUARVO_SANITIZE PROPERTY STRINGS "" address thread)

if(QUARVO_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "QUARVO_SANITIZE is for the native build only")
  endif()
  if(QUARVO_SANITIZE STREQUAL "address")
    # No recovery: a report fails the test that caused it.
    set(quarvo_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  elseif(QUARVO_SANITIZE STREQUAL "thread")
    set(quarvo_sanitizer_flags -fsanitize=thread)
  else()
    message(FATAL_ERROR "QUARVO_SANITIZE must be address or thread, not '${QUARVO_SANITIZE}'")
  endif()
  add_compile_options(${quarvo_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${quarvo_sanitizer_flags})
  add_compile_definitions(QUARVO_SANITIZE_${QUARVO_SANITIZE})
endif()

# QUARVO_FUZZ: the libFuzzer targets under fuzz/ (clang only), with
# AddressSanitizer and UBSan; the module's objects get the fuzzer's coverage.
option(QUARVO_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(QUARVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARVO_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
