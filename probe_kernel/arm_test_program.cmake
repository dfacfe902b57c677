# quorv_arm_test_program(NAME SOURCES files... LINKER_SCRIPT file [SEAL]): one of the ARM
# programs that the integration tests run next to the image (the probe kernel, the boot-loader
# stand-in). Writes ${CMAKE_CURRENT_BINARY_DIR}/NAME.elf and NAME.bin.
#
# They run on every processor the image serves, StrongARM included, so they are ARMv4 in ARM
# state: no BX, no library helper (checked on the linked code). They run wherever they are put:
# every reference is PC-relative (hidden visibility), and the linker script refuses writable
# data and a global offset table. SEAL stores the probe kernel's length and digest.
include_guard(GLOBAL)

function(quorv_arm_test_program name)
  set(flags
    -march=armv4 -marm -mfloat-abi=soft -Os -g -ffreestanding -fno-common -fpie
    -fvisibility=hidden -fno-stack-protector -ffunction-sections -fdata-sections
    -fno-tree-loop-distribute-patterns -Wall -Wextra)
  cmake_parse_arguments(P "SEAL" "LINKER_SCRIPT" "SOURCES;INCLUDES" ${ARGN})
  add_library(${name}_objects OBJECT ${P_SOURCES})
  target_include_directories(${name}_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${P_INCLUDES})
  target_compile_options(${name}_objects PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${flags} ${QUORV_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-march=armv4 -marm -g>)

  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  set(seal_command)
  if(P_SEAL)
    set(seal_command COMMAND python3 ${CMAKE_SOURCE_DIR}/probe_kernel/pad_probe.py ${bin} ${bin})
  endif()
  add_custom_command(OUTPUT ${bin} ${elf}
    COMMAND ${CMAKE_C_COMPILER} -nostdlib -nostartfiles -Wl,--gc-sections -Wl,--build-id=none
            -Wl,-T,${P_LINKER_SCRIPT} -o ${elf} $<TARGET_OBJECTS:${name}_objects>
    COMMAND python3 ${CMAKE_SOURCE_DIR}/probe_kernel/check_arm_program.py
            ${CMAKE_OBJDUMP} ${elf}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${bin}
    ${seal_command}
    DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects> ${P_LINKER_SCRIPT}
            ${CMAKE_SOURCE_DIR}/probe_kernel/pad_probe.py
            ${CMAKE_SOURCE_DIR}/probe_kernel/check_arm_program.py
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
endfunction()
