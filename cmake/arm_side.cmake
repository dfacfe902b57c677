# Builds the ARM side of this tree in build/arm with the cross toolchain. It is rebuilt on every
# build of the host side, so that tests always run against current ARM code.
include(ExternalProject)
ExternalProject_Add(arm_side
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${QUORV_ARM_BUILD}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DQUORV_ARM=ON
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
    -DCMAKE_BUILD_TYPE=
    -DQUORV_XZ_DIR=${QUORV_XZ_DIR}
    -DQUORV_LIBFDT_DIR=${QUORV_LIBFDT_DIR}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)
