# The package test: installs the build folder BUILD_DIR into a fresh prefix under WORK_DIR,
# checks that only public headers were installed and that each compiles alone, configures and builds the consumer project of
# this folder against the installed tree with the build's compiler (CXX) and sanitizer flags
# (FLAGS), runs it on FIXTURE and compares its standard output with expected.txt.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -DFLAGS=... -DFIXTURE=... -P run.cmake
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR})
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Exactly the public headers, nothing of the reader's internals.
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
file(GLOB_RECURSE public RELATIVE ${consumer_dir}/../../include ${consumer_dir}/../../include/*.h)
list(SORT installed)
list(SORT public)
if(NOT installed STREQUAL public)
  message(FATAL_ERROR "installed headers: ${installed}\npublic headers: ${public}")
endif()

# Each public header compiles on its own, warning-free, from the installed tree alone.
foreach(header ${installed})
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${WORK_DIR}/headers/${name}.cpp "#include <${header}>\n")
  run_step("compiling ${header} alone" ${CXX} -std=c++23 -fsyntax-only -Wall -Wextra -Werror
    -I${prefix}/include ${WORK_DIR}/headers/${name}.cpp)
endforeach()

run_step("configure" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${WORK_DIR}/build
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run_step("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)

execute_process(COMMAND ${WORK_DIR}/build/consumer ${FIXTURE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${consumer_dir}/expected.txt expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "consumer exited with ${rc}; its output:\n${out}${err}\nexpected:\n${expected}")
endif()
