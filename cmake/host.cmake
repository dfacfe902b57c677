# Host side: unit tests run as 32-bit programs (-m32) so that pointers and the structures whose
# layout matters have the image's width; GoogleTest is built from Debian's sources with the same
# flags.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(QUORV_HOST_FLAGS -m32 -Wall -Wextra -g)
add_compile_options(${QUORV_HOST_FLAGS})
add_link_options(-m32)
include_directories(${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})

enable_testing()

if(NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUORV_ARM_BUILD ${CMAKE_BINARY_DIR}/arm)
set(QUORV_TEST_ENV
  QUORV_BUILD=${CMAKE_BINARY_DIR}
  QUORV_ARM_BUILD=${QUORV_ARM_BUILD}
  QUORV_SOURCE=${CMAKE_SOURCE_DIR}
  PYTHONDONTWRITEBYTECODE=1)

# quorv_unit_test(STEM [NAME name] [SOURCES more...] [LIBRARIES libs...]): the 32-bit GoogleTest
# program of STEM_test.cpp in the calling folder of tests/unit/, which tests <folder>/STEM.cpp
# of the tree. The program and its test are named <folder>_STEM_test unless NAME is given; the
# name is left in QUORV_UNIT_TEST for further settings.
function(quorv_unit_test stem)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(name ${folder}_${stem}_test)
  if(T_NAME)
    set(name ${T_NAME})
  endif()
  set(QUORV_UNIT_TEST ${name} PARENT_SCOPE)
  add_executable(${name} ${stem}_test.cpp ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit ENVIRONMENT "${QUORV_TEST_ENV}")
endfunction()

# quorv_integration_test(NAME COMMAND cmd... [TIMEOUT seconds]): a test that runs real ARM code
# under QEMU; it needs the ARM side built.
function(quorv_integration_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS qemu TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${QUORV_TEST_ENV}")
endfunction()
