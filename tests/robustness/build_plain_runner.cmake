# Configures and builds the runner, the module and the optimizer library without sanitizers in
# BINARY_DIR (cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DC_COMPILER=...
# -DCXX_COMPILER=... -P build_plain_runner.cmake). No optimization and no debug information:
# the tree only runs the ladder of memory limits, and this is its cheapest build. A compiler
# launcher in the environment (CMAKE_CXX_COMPILER_LAUNCHER) is used as in any configure.
if(NOT EXISTS ${BINARY_DIR}/CMakeCache.txt)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
            -DCMAKE_BUILD_TYPE=Plain -DQOR_SANITIZE=OFF -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF
    RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    file(REMOVE ${BINARY_DIR}/CMakeCache.txt)
    message(FATAL_ERROR "configuring the runner without sanitizers in ${BINARY_DIR} failed")
  endif()
endif()
cmake_host_system_information(RESULT processors QUERY NUMBER_OF_LOGICAL_CORES)
if(processors GREATER 3)
  set(processors 3)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel ${processors}
                        --target qor qortovar qorvexbr
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the runner without sanitizers in ${BINARY_DIR} failed")
endif()
