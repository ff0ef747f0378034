# Configures the project with the development shell where it must not be: any
# build type but Debug (a release build and every package serve their web
# builds only), or a page server that is not on this machine. Each must stop
# the configuration with its reason.
#   cmake -DSOURCE_DIR=… -DWORK_DIR=… -P dev_shell_refused.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
    "Release|http://127.0.0.1:5173|ORNIX_DEV_SHELL is for debug builds only"
    "RelWithDebInfo|http://127.0.0.1:5173|ORNIX_DEV_SHELL is for debug builds only"
    "|http://127.0.0.1:5173|ORNIX_DEV_SHELL is for debug builds only"
    "Debug|http://192.168.1.5:5173|ORNIX_DEV_SERVER_URL must be http://<loopback address>:<port>")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 type)
  list(GET fields 1 server)
  list(GET fields 2 expected)
  set(dir "${WORK_DIR}/refused-${type}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -G Ninja "-DCMAKE_BUILD_TYPE=${type}"
            -DORNIX_DEV_SHELL=ON "-DORNIX_DEV_SERVER_URL=${server}" -DORNIX_BUILD_TESTS=OFF
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${dir}")
  if(result EQUAL 0)
    message(FATAL_ERROR "configured a development shell with build type '${type}' and server ${server}")
  endif()
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "build type '${type}', server ${server}: not refused for its reason:\n${err}")
  endif()
endforeach()
