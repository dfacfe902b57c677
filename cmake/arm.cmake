# Flags of the ARM side.
#
# The raw road runs on every processor of the cache table, StrongARM included, so its compiled
# code and both libraries are ARMv4 in ARM state (no BX, no Thumb). Code that only the firmware
# road runs may assume ARMv7 and is Thumb-2, about a third smaller than ARM code; it calls ARM
# code with BLX and ARMv4 code returns to it with MOV PC or LDM, which interwork on ARMv7.
# Everything is position independent: the image carries no relocation records.
set(QUORV_COMMON_FLAGS
  -mfloat-abi=soft -mno-unaligned-access -ffreestanding -fno-common -fpic
  -fno-stack-protector
  -ffunction-sections -fdata-sections -Os -g -Wall -Wextra
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})
set(QUORV_RAW_FLAGS -march=armv4 -marm ${QUORV_COMMON_FLAGS})
# Firmware-road code runs before global_offset_table is fixed: hidden visibility makes every
# variable reference PC-relative, and keeping zero-initialised variables in .data keeps them out
# of the zero-initialised area that the boot tail clears.
set(QUORV_FW_FLAGS -march=armv7-a -mthumb ${QUORV_COMMON_FLAGS}
  -fvisibility=hidden -fno-zero-initialized-in-bss)
set(QUORV_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -nostdlib -nostdinc++)
set(QUORV_C_FLAGS -std=gnu11)
# Start-up assembly: ARMv4 throughout. The few instructions of later architectures, on paths
# that only later processors take, are raw encodings (include/arm_sysregs.h), so that none can
# slip into a path that an ARMv4 processor runs.
set(QUORV_ASM_FLAGS -march=armv4 -marm -I${CMAKE_SOURCE_DIR}/include -g)

# quorv_target_flags(TARGET RAW|FW): apply the road's flags to an object library.
function(quorv_target_flags target road)
  if(road STREQUAL "RAW")
    set(flags ${QUORV_RAW_FLAGS})
  else()
    set(flags ${QUORV_FW_FLAGS})
  endif()
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${flags} ${QUORV_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${flags} ${QUORV_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${QUORV_ASM_FLAGS}>)
endfunction()

set(QUORV_ARM_BUILD ${CMAKE_BINARY_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/arm_program.cmake)
