# GoogleTest for both builds, and quarvo_add_test().
#
# Natively the system's GoogleTest is used and each case is its own ctest
# test. For Windows, GoogleTest is built from the sources Debian ships, and
# each test program is one ctest test run under Wine (a Wine process start
# costs too much to start one per case).

if(CMAKE_CROSSCOMPILING)
  set(QUARVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QUARVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(${lib} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(QUARVO_WINE wine64 PATHS /usr/lib/wine REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${PROJECT_SOURCE_DIR}/cmake/wine-run;${CMAKE_BINARY_DIR}/wineprefix;${QUARVO_WINE})
  endif()
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# quarvo_register_test(<target>): runs a GoogleTest program under ctest.
function(quarvo_register_test name)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# quarvo_add_test(<name> <sources>...): a test program linked with the
# module's objects, the shared fakes and the shared main().
function(quarvo_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quarvo_core quarvo_testing quarvo_test_main)
  quarvo_set_warnings(${name})
  quarvo_register_test(${name})
endfunction()
