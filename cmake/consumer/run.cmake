# Driver of the kalvo_package_consumer test, run as `cmake -P`. Installs the
# build into a fresh prefix under CONSUMER_SCRATCH_DIR, then configures,
# builds and runs the consumer project against that prefix alone. A failed
# step shows its output.
cmake_minimum_required(VERSION 3.25)

foreach(var IN ITEMS KALVO_BUILD_DIR KALVO_VERSION CONSUMER_SOURCE_DIR CONSUMER_SCRATCH_DIR
                     CONSUMER_GENERATOR CONSUMER_CXX_COMPILER)
  if(NOT ${var})
    message(FATAL_ERROR "run.cmake needs -D${var}=...")
  endif()
endforeach()

set(prefix ${CONSUMER_SCRATCH_DIR}/prefix)
set(build ${CONSUMER_SCRATCH_DIR}/build)
set(work ${CONSUMER_SCRATCH_DIR}/work)
# Whatever an earlier run left would let a package that installs too little
# pass.
file(REMOVE_RECURSE ${CONSUMER_SCRATCH_DIR})
file(MAKE_DIRECTORY ${work})

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} failed (${status}):\n${output}")
  endif()
endfunction()

run_step(install ${CMAKE_COMMAND} --install ${KALVO_BUILD_DIR} --prefix ${prefix})

set(configure_args
  -S ${CONSUMER_SOURCE_DIR} -B ${build} -G ${CONSUMER_GENERATOR}
  -DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${CONSUMER_BUILD_TYPE}
  -DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}
  -DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINK_FLAGS}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DKALVO_VERSION=${KALVO_VERSION})
if(CONSUMER_MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${CONSUMER_MAKE_PROGRAM})
endif()
run_step(configure ${CMAKE_COMMAND} ${configure_args})

# A kalvo installed elsewhere on the machine must not stand in for this one.
file(STRINGS ${build}/CMakeCache.txt found_dir REGEX "^kalvo_DIR:")
string(REGEX REPLACE "^kalvo_DIR:[A-Z]+=" "" found_dir "${found_dir}")
string(FIND "${found_dir}" "${prefix}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "the consumer found kalvo in ${found_dir}, not under ${prefix}")
endif()

run_step(build ${CMAKE_COMMAND} --build ${build})

# Write stages its container in TMPDIR: keep that inside the scratch directory.
set(ENV{TMPDIR} ${work})
run_step(run ${build}/consumer ${work}/containers)
