# Shared build helpers: warnings, sanitizers, folder discovery and test registration.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(QOR_WERROR)
  add_compile_options(-Werror)
endif()

# lld links the large sanitizer test executables in a third of the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QOR_HAVE_LLD)
if(QOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A fuzzing tree (scripts/fuzz) instruments every object, so that the fuzz targets see the
# coverage of the host and the module they link.
# clang's UBSan also checks that an indirect call uses the callee's own function type; the
# host's service tables and the matrix factory are called through types that differ from the
# routines' in pointer argument types only (the gcc tree of CI has no such check), so it is off.
if(QOR_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()

# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order.
function(qor_add_children dir)
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${dir} CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${sub} ${CMAKE_BINARY_DIR}/${dir}/${sub})
  endforeach()
endfunction()

# qor_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1] [WORKDIR dir] [SHARDS n])
# Builds one GoogleTest executable and registers it with CTest as SHARDS tests (NAME/0 ...), each
# running its share of the cases in one process (GoogleTest's own sharding). A sanitizer process
# spends about half a second starting and checking for leaks: one process per case would cost
# more than the cases themselves. The default is one shard per test source file, so that large
# executables still spread over the cores. `tests/NAME --gtest_filter=...` runs single cases.
function(qor_add_gtest name)
  cmake_parse_arguments(T "" "WORKDIR;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_WORKDIR)
    set(T_WORKDIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # Tests find fixtures and built binaries through these two paths.
  target_compile_definitions(${name} PRIVATE QOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QOR_BUILD_DIR="${CMAKE_BINARY_DIR}")
  # Shared test helpers (reference_file.h) are included from the tests folder.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_SHARDS)
    set(T_SHARDS 0)
    foreach(source ${T_SOURCES})
      if(source MATCHES "_test\\.cpp$")
        math(EXPR T_SHARDS "${T_SHARDS} + 1")
      endif()
    endforeach()
    if(T_SHARDS LESS 1)
      set(T_SHARDS 1)
    endif()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}/${shard} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${T_WORKDIR})
    set_tests_properties(${name}/${shard} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}"
      LABELS "${T_LABELS}")
  endforeach()
endfunction()

# The module's BLAS calls (dot products, vector updates) are small and run on the calling thread.
# Debian's threaded OpenBLAS (the system default) starts its threads when it loads, before any
# code of ours can ask for one thread. Its serial build, when installed, has the same sonames
# and symbols: qor_use_serial_blas(TARGET) puts its folder on the target's run path, so the
# runner and the module find it first and no BLAS thread starts. Only the runner, the module
# and the runner's fuzz target get it: a program linking the threaded BLAS at build time must
# load the same one.
set(QOR_SERIAL_BLAS_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial")
function(qor_use_serial_blas target)
  if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS "${QOR_SERIAL_BLAS_DIR}/libopenblas.so.0")
    target_link_options(${target} PRIVATE "LINKER:-rpath,${QOR_SERIAL_BLAS_DIR}")
  endif()
endfunction()
