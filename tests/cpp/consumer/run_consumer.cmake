# Configure, build and install liblumo into a scratch prefix, move the
# installed tree elsewhere, then build and run the consumers against the moved
# tree with find_package(liblumo).
#   cmake -DSRC=<liblumo source> -DWORK=<scratch dir> -DSHARED=<ON|OFF> -P run_consumer.cmake
file(REMOVE_RECURSE ${WORK}/prefix ${WORK}/moved ${WORK}/app)
# What is checked is the package, not the library's speed: built without
# optimisation ("None": no flags of a build type), it compiles in three
# quarters of the time.
set(lib "${CMAKE_COMMAND};-S;${SRC};-B;${WORK}/lib;-G;Ninja;-DLUMO_BUILD_PYTHON=OFF;-DCMAKE_BUILD_TYPE=None;-DBUILD_SHARED_LIBS=${SHARED};-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
set(app "${CMAKE_COMMAND};-S;${SRC}/tests/cpp/consumer;-B;${WORK}/app;-G;Ninja;-DCMAKE_PREFIX_PATH=${WORK}/moved;-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
foreach(step
    "${lib}"
    "${CMAKE_COMMAND};--build;${WORK}/lib"
    "${CMAKE_COMMAND};--install;${WORK}/lib;--prefix;${WORK}/prefix"
    "${CMAKE_COMMAND};-E;rename;${WORK}/prefix;${WORK}/moved"
    "${app}"
    "${CMAKE_COMMAND};--build;${WORK}/app"
    "${WORK}/app/consumer"
    "${WORK}/app/consumer14"
    "${WORK}/app/consumer_own_allocator")
  execute_process(COMMAND ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${step}\n${out}\n${err}")
  endif()
  if(step MATCHES "consumer")
    message(STATUS "${out}")
  endif()
endforeach()
# The library is of the kind asked for.
if(SHARED)
  set(kind .so)
else()
  set(kind .a)
endif()
file(GLOB_RECURSE built ${WORK}/moved/*liblumo${kind})
if(NOT built)
  message(FATAL_ERROR "no liblumo${kind} in ${WORK}/moved")
endif()
# The installed headers are the public ones, one per family.
file(GLOB_RECURSE headers RELATIVE ${WORK}/moved/include ${WORK}/moved/include/*)
foreach(h ${headers})
  if(NOT h MATCHES "^liblumo/([a-z]+)/([a-z]+)\\.hpp$" OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "${h} is installed, but is not a family's public header")
  endif()
endforeach()
# Nothing in the moved tree may name the prefix it was installed into.
file(GLOB_RECURSE installed ${WORK}/moved/*.cmake)
foreach(f ${installed})
  file(READ ${f} text)
  string(FIND "${text}" "${WORK}/prefix" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${f} names the install prefix ${WORK}/prefix")
  endif()
endforeach()
