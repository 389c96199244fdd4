# Driver of the kalvo_package_consumer and kalvo_subproject tests, run as
# `cmake -P`. In a fresh CONSUMER_SCRATCH_DIR it configures, builds and runs
# a project that takes kalvo as other projects do:
# - given KALVO_BUILD_DIR, it installs that build into a prefix, and the
#   project (cmake/consumer) finds the package there alone;
# - given KALVO_SOURCE_DIR, the project (cmake/subproject) builds kalvo from
#   that tree within its own build.
# Either way the program is consumer.cc, run with TMPDIR in the scratch
# directory. A failed step shows its output.
cmake_minimum_required(VERSION 3.25)

if(DEFINED KALVO_SOURCE_DIR)
  set(required KALVO_SOURCE_DIR CONSUMER_C_COMPILER)
else()
  set(required KALVO_BUILD_DIR KALVO_VERSION)
endif()
foreach(var IN LISTS required ITEMS CONSUMER_SOURCE_DIR CONSUMER_SCRATCH_DIR CONSUMER_GENERATOR
                                    CONSUMER_CXX_COMPILER)
  if(NOT ${var})
    message(FATAL_ERROR "run.cmake needs -D${var}=...")
  endif()
endforeach()

set(build ${CONSUMER_SCRATCH_DIR}/build)
set(work ${CONSUMER_SCRATCH_DIR}/work)
# Whatever an earlier run left would let a package that installs too little,
# or a cache that still holds an old answer, pass.
file(REMOVE_RECURSE ${CONSUMER_SCRATCH_DIR})
file(MAKE_DIRECTORY ${work})

function(run_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} failed (${status}):\n${output}")
  endif()
endfunction()

set(configure_args
  -S ${CONSUMER_SOURCE_DIR} -B ${build} -G ${CONSUMER_GENERATOR}
  -DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${CONSUMER_BUILD_TYPE})
if(CONSUMER_MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${CONSUMER_MAKE_PROGRAM})
endif()

if(DEFINED KALVO_SOURCE_DIR)
  # The sanitizer flags reach the program through kalvo's own targets, so the
  # program's flags are left empty, CXXFLAGS from the environment too: any
  # warning flag on its command line then came from kalvo.
  run_step(configure ${CMAKE_COMMAND} ${configure_args}
    -DCMAKE_C_COMPILER=${CONSUMER_C_COMPILER}
    -DCMAKE_CXX_FLAGS=
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DKALVO_SOURCE_DIR=${KALVO_SOURCE_DIR}
    -DKALVO_SANITIZE=${KALVO_SANITIZE}
    -DKALVO_WERROR=${KALVO_WERROR})

  file(READ ${build}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(consumer_command "")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "/consumer\\.cc$")
      string(JSON consumer_command GET "${commands}" ${i} command)
    endif()
  endforeach()
  if(NOT consumer_command)
    message(FATAL_ERROR "${build}/compile_commands.json has no command for consumer.cc")
  endif()
  separate_arguments(warning_flags UNIX_COMMAND "${KALVO_WARNING_FLAGS}")
  separate_arguments(command_words UNIX_COMMAND "${consumer_command}")
  foreach(flag IN LISTS warning_flags ITEMS -Werror)
    if(flag IN_LIST command_words)
      message(FATAL_ERROR "kalvo handed its warning flag ${flag} to the parent's consumer.cc:\n"
                          "${consumer_command}")
    endif()
  endforeach()

  # The program and what it links, not torvel_gen.
  run_step(build ${CMAKE_COMMAND} --build ${build} --target consumer)
else()
  set(prefix ${CONSUMER_SCRATCH_DIR}/prefix)
  run_step(install ${CMAKE_COMMAND} --install ${KALVO_BUILD_DIR} --prefix ${prefix})

  run_step(configure ${CMAKE_COMMAND} ${configure_args}
    -DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}
    -DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINK_FLAGS}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DKALVO_VERSION=${KALVO_VERSION})

  # A kalvo installed elsewhere on the machine must not stand in for this one.
  file(STRINGS ${build}/CMakeCache.txt found_dir REGEX "^kalvo_DIR:")
  string(REGEX REPLACE "^kalvo_DIR:[A-Z]+=" "" found_dir "${found_dir}")
  string(FIND "${found_dir}" "${prefix}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "the consumer found kalvo in ${found_dir}, not under ${prefix}")
  endif()

  run_step(build ${CMAKE_COMMAND} --build ${build})
endif()

# Write stages its container in TMPDIR: keep that inside the scratch directory.
set(ENV{TMPDIR} ${work})
run_step(run ${build}/consumer ${work}/containers)
