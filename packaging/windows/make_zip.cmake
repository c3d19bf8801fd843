# Makes the Windows release zip from a built Quarvo.dll (cmake -P):
#
#   Quarvo-<version>-win64/Quarvo.dll        without debug sections
#   Quarvo-<version>-win64/Quarvo.dll.debug  its debug information; the DLL's
#                                            .gnu_debuglink names it, so a
#                                            debugger finds it beside the DLL
#   Quarvo-<version>-win64/Quarvo.setting    an example settings file
#   Quarvo-<version>-win64/DEPLOYING.txt     the deployment guide, then the
#                                            module's reference
#   Quarvo-<version>-win64/SHA256SUMS        sha256sum's format, for the above
#
# Variables: DLL, OBJCOPY, VERSION, SETTING (the example), DEPLOY_GUIDE
# (docs/windows-host.md), MODULE_GUIDE (docs/module.md), OUT_DIR.
foreach(variable DLL OBJCOPY VERSION SETTING DEPLOY_GUIDE MODULE_GUIDE OUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make_zip.cmake needs -D${variable}=...")
  endif()
endforeach()

set(name Quarvo-${VERSION}-win64)
set(stage ${OUT_DIR}/${name})
file(REMOVE_RECURSE ${stage} ${OUT_DIR}/${name}.zip)
file(MAKE_DIRECTORY ${stage})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

run(${OBJCOPY} --only-keep-debug ${DLL} ${stage}/Quarvo.dll.debug)
# The link records the debug file's base name and checksum; the debug file
# must already sit where it is named from.
run(${CMAKE_COMMAND} -E chdir ${stage} ${OBJCOPY} --strip-debug --add-gnu-debuglink=Quarvo.dll.debug
    ${DLL} ${stage}/Quarvo.dll)

# Text files get Windows line ends, for the editors an operator has there.
function(write_text file text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${file} "${text}")
endfunction()

file(READ ${SETTING} setting)
write_text(${stage}/Quarvo.setting "${setting}")

# The guide is the deployment section of docs/windows-host.md and the
# module's reference, docs/module.md, so that there is one text to keep.
file(READ ${DEPLOY_GUIDE} deploying)
set(heading "## Deploying Quarvo.dll on a Windows host\n")
string(FIND "${deploying}" "${heading}" begin)
if(begin LESS 0)
  message(FATAL_ERROR "${DEPLOY_GUIDE} has no section '${heading}'")
endif()
string(SUBSTRING "${deploying}" ${begin} -1 guide)
string(LENGTH "${heading}" headingLength)
string(SUBSTRING "${guide}" ${headingLength} -1 rest)
string(FIND "${rest}" "\n## " end)
if(end GREATER_EQUAL 0)
  math(EXPR end "${end} + ${headingLength} + 1")
  string(SUBSTRING "${guide}" 0 ${end} guide)
endif()
string(REGEX REPLACE "^## " "" guide "${guide}")
file(READ ${MODULE_GUIDE} module)
write_text(${stage}/DEPLOYING.txt "Quarvo ${VERSION}\n\n${guide}\n${module}")

set(sums "")
foreach(file Quarvo.dll Quarvo.dll.debug Quarvo.setting DEPLOYING.txt)
  file(SHA256 ${stage}/${file} hash)
  string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${stage}/SHA256SUMS "${sums}")

run(${CMAKE_COMMAND} -E chdir ${OUT_DIR} ${CMAKE_COMMAND} -E tar cf ${name}.zip --format=zip ${name})
