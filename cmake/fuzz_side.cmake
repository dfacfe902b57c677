# Builds the fuzz targets of tests/fuzz in build/fuzz with clang (libFuzzer and the sanitizers
# come with it), and gives CTest a short bounded run of each: seconds per target, so that a
# regression fails the test run while it stays short. `make fuzz` runs them as long as asked.
find_program(QUORV_CLANG NAMES clang-14 clang REQUIRED)
find_program(QUORV_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(QUORV_FUZZ_BUILD ${CMAKE_BINARY_DIR}/fuzz)
# Seconds of fuzzing inside the test run, shared by the targets (at least 2 s each).
set(QUORV_FUZZ_TEST_BUDGET 60 CACHE STRING "Seconds of all fuzz targets' runs in CTest")

ExternalProject_Add(fuzz_side
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz
  BINARY_DIR ${QUORV_FUZZ_BUILD}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${QUORV_CLANG}
    -DCMAKE_CXX_COMPILER=${QUORV_CLANGXX}
    -DCMAKE_BUILD_TYPE=
    -DQUORV_SOURCE=${CMAKE_SOURCE_DIR}
    -DQUORV_XZ_DIR=${QUORV_XZ_DIR}
    -DQUORV_LIBFDT_DIR=${QUORV_LIBFDT_DIR}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

# One test per target source (tests/fuzz/NAME_fuzz.cpp).
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
list(LENGTH fuzz_sources fuzz_count)
math(EXPR fuzz_seconds "${QUORV_FUZZ_TEST_BUDGET} / ${fuzz_count}")
if(fuzz_seconds LESS 2)
  set(fuzz_seconds 2)
endif()
foreach(source IN LISTS fuzz_sources)
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  add_test(NAME fuzz_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz.py
            --build ${QUORV_FUZZ_BUILD} --seconds ${fuzz_seconds} --seed 1 ${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120
    ENVIRONMENT "${QUORV_TEST_ENV}")
endforeach()
