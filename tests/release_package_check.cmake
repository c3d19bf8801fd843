# Unpacks the Windows release zip into OUT (cmake -P) and checks what it
# holds: exactly the expected files, checksums that match, a DLL without
# debug sections whose debug link leads to the debug file beside it.
#
# Variables: ZIP, OUT, VERSION, OBJDUMP (the mingw-w64 one).
set(name Quarvo-${VERSION}-win64)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${OUT}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()
set(folder ${OUT}/${name})

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

file(GLOB_RECURSE found RELATIVE ${OUT} ${OUT}/*)
list(SORT found)
set(expected ${name}/DEPLOYING.txt ${name}/Quarvo.dll ${name}/Quarvo.dll.debug
             ${name}/Quarvo.setting ${name}/SHA256SUMS)
if(NOT found STREQUAL expected)
  fail("the zip holds '${found}', not '${expected}'")
endif()

# Every file but the list itself is listed once, with its checksum.
file(STRINGS ${folder}/SHA256SUMS lines)
set(listed "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
    fail("SHA256SUMS line '${line}' is not '<sha256>  <file>'")
    continue()
  endif()
  set(file ${CMAKE_MATCH_2})
  set(hash ${CMAKE_MATCH_1})
  list(APPEND listed ${file})
  file(SHA256 ${folder}/${file} actual)
  if(NOT actual STREQUAL hash)
    fail("SHA256SUMS says ${hash} for ${file}, the file's is ${actual}")
  endif()
endforeach()
list(SORT listed)
if(NOT listed STREQUAL "DEPLOYING.txt;Quarvo.dll;Quarvo.dll.debug;Quarvo.setting")
  fail("SHA256SUMS lists '${listed}'")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${folder}/Quarvo.dll OUTPUT_VARIABLE sections)
if(sections MATCHES "[ \t]\\.debug_")
  fail("Quarvo.dll still has debug sections")
endif()
foreach(section .rsrc .gnu_debuglink)
  if(NOT sections MATCHES "[ \t]${section}[ \t]")
    fail("Quarvo.dll has no ${section} section")
  endif()
endforeach()

# objdump follows .gnu_debuglink as a debugger does, checksum included; the
# compilation units it then finds come from the debug file.
function(count_units variable)
  execute_process(COMMAND ${OBJDUMP} ${ARGN} --dwarf=info ${folder}/Quarvo.dll
                  OUTPUT_VARIABLE info ERROR_QUIET)
  string(REGEX MATCHALL "DW_TAG_compile_unit" units "${info}")
  list(LENGTH units count)
  set(${variable} ${count} PARENT_SCOPE)
endfunction()
count_units(followed --dwarf=follow-links)
count_units(own --dwarf=no-follow-links)
if(followed EQUAL 0 OR NOT own EQUAL 0)
  fail("debug information: ${own} units in the DLL, ${followed} through its debug link")
endif()

# file(READ) drops carriage returns; the line ends are checked in hex.
file(READ ${folder}/DEPLOYING.txt guide)
file(READ ${folder}/DEPLOYING.txt firstBytes LIMIT 14 HEX)
string(FIND "${guide}" "Quarvo ${VERSION}\n\nDeploying Quarvo.dll" title)
string(FIND "${guide}" "Quarvo.setting" setting)
if(NOT title EQUAL 0 OR setting LESS 0 OR NOT firstBytes MATCHES "0d0a$")
  fail("DEPLOYING.txt is not the deployment guide of ${VERSION}")
endif()

if(failures)
  message(FATAL_ERROR "${ZIP}:\n${failures}")
endif()
message(STATUS "${ZIP}: ${found}")
