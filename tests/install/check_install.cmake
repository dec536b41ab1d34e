# Installs winapi from the build folder into a fresh prefix, builds the
# consumer project against the installed package and runs it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DCXX=... [-DFLAGS=...] -P check_install.cmake
foreach(variable BUILD_DIR WORK_DIR SOURCE_DIR CXX)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_install: ${variable} is not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "check_install: ${what} failed (${result}):\n${output}")
  endif()
  set(last_output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component winapi)
foreach(installed include/winapi/windows.h lib/cmake/winapi/winapiConfig.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "check_install: ${installed} was not installed")
  endif()
endforeach()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# The pipe directory is made by winapi itself, private to the user.
run("running the consumer" ${CMAKE_COMMAND} -E env WINAPI_PIPE_ROOT=${WORK_DIR}/pipes ${WORK_DIR}/build/consumer)
if(NOT last_output MATCHES "consumer: ok")
  message(FATAL_ERROR "check_install: the consumer said:\n${last_output}")
endif()
