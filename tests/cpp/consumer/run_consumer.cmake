# Configure, build and install liblumo into a scratch prefix, then build and
# run the consumer against it with find_package(liblumo).
#   cmake -DSRC=<liblumo source> -DWORK=<scratch dir> -P run_consumer.cmake
file(REMOVE_RECURSE ${WORK}/prefix ${WORK}/app)
foreach(step
    "${CMAKE_COMMAND};-S;${SRC};-B;${WORK}/lib;-G;Ninja;-DLUMO_BUILD_PYTHON=OFF;-DCMAKE_BUILD_TYPE=Release;-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
    "${CMAKE_COMMAND};--build;${WORK}/lib"
    "${CMAKE_COMMAND};--install;${WORK}/lib;--prefix;${WORK}/prefix"
    "${CMAKE_COMMAND};-S;${SRC}/tests/cpp/consumer;-B;${WORK}/app;-G;Ninja;-DCMAKE_PREFIX_PATH=${WORK}/prefix;-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
    "${CMAKE_COMMAND};--build;${WORK}/app"
    "${WORK}/app/consumer")
  execute_process(COMMAND ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${step}\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "${out}")
