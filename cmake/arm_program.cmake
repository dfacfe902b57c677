# The programs that run on ARM under QEMU next to the image, for tests and benchmarks: the
# probe kernel, the boot-loader stand-in, the cache harness, the print self-test, the runtime's
# on-ARM test and the decoder benchmark. All are built by one function:
#
# quorv_arm_test_program(NAME
#     SOURCES files...          the program's own sources
#     [START [START_COUNTER]]   begin with the shared start file, tests/arm_program/start.S
#                               (zero-initialised area, stack, program_main); START_COUNTER
#                               makes it read the virtual counter first
#     LINKER_SCRIPT file
#     [FLAGS PC_RELATIVE|RAW|FW]
#     [OBJECTS object-libraries...]  linked in; their usage requirements apply
#     [INCLUDES dirs...] [OPTIONS compile-options...]
#     [SEAL]                    store the probe kernel's length and digest in the file
#     [LINKED_LATER])           record the link's inputs in NAME_inputs.txt instead of linking
#
# Writes ${CMAKE_CURRENT_BINARY_DIR}/NAME.elf and NAME.bin (the file as loaded).
#
# FLAGS: PC_RELATIVE (the default) for the programs that run wherever they are put and keep no
# global offset table (every reference PC-relative through hidden visibility): ARMv4 in ARM
# state, since they run on every processor the image serves; RAW and FW compile as the raw road
# and the firmware road do (cmake/arm.cmake). Every ARMv4 program is checked on the linked code
# for BX, which StrongARM lacks.
include_guard(GLOBAL)

set(QUORV_PC_RELATIVE_FLAGS
  -march=armv4 -marm -mfloat-abi=soft -Os -g -ffreestanding -fno-common -fpie
  -fvisibility=hidden -fno-stack-protector -ffunction-sections -fdata-sections
  -fno-tree-loop-distribute-patterns -Wall -Wextra)

function(quorv_arm_test_program name)
  cmake_parse_arguments(P "START;START_COUNTER;SEAL;LINKED_LATER" "LINKER_SCRIPT;FLAGS"
                        "SOURCES;OBJECTS;INCLUDES;OPTIONS" ${ARGN})
  if(NOT P_FLAGS)
    set(P_FLAGS PC_RELATIVE)
  endif()
  set(sources ${P_SOURCES})
  if(P_START)
    list(PREPEND sources ${CMAKE_SOURCE_DIR}/tests/arm_program/start.S)
  endif()

  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${sources})
  target_include_directories(${objects} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${P_INCLUDES})
  if(P_FLAGS STREQUAL "PC_RELATIVE")
    target_compile_options(${objects} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${QUORV_PC_RELATIVE_FLAGS} ${QUORV_CXX_FLAGS}>
      $<$<COMPILE_LANGUAGE:C>:${QUORV_PC_RELATIVE_FLAGS} ${QUORV_C_FLAGS}>
      $<$<COMPILE_LANGUAGE:ASM>:${QUORV_ASM_FLAGS}>)
  else()
    quorv_target_flags(${objects} ${P_FLAGS})
  endif()
  target_compile_options(${objects} PRIVATE ${P_OPTIONS})
  if(P_START_COUNTER)
    target_compile_definitions(${objects} PRIVATE PROGRAM_START_COUNTER)
  endif()
  set(all_objects $<TARGET_OBJECTS:${objects}>)
  foreach(library IN LISTS P_OBJECTS)
    target_link_libraries(${objects} PRIVATE ${library})
    list(APPEND all_objects $<TARGET_OBJECTS:${library}>)
  endforeach()

  if(P_LINKED_LATER)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -march=armv4 -marm -print-libgcc-file-name
      OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_inputs.txt CONTENT
"linker_script ${P_LINKER_SCRIPT}
libgcc ${libgcc}
object $<JOIN:${all_objects},\nobject >
")
    return()
  endif()

  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  set(check_command)
  if(NOT P_FLAGS STREQUAL "FW")
    set(check_command COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/check_arm_program.py
                              ${CMAKE_OBJDUMP} ${elf})
  endif()
  set(seal_command)
  if(P_SEAL)
    set(seal_command COMMAND python3 ${CMAKE_SOURCE_DIR}/probe_kernel/pad_probe.py ${bin} ${bin})
  endif()
  add_custom_command(OUTPUT ${bin} ${elf}
    COMMAND ${CMAKE_C_COMPILER} -nostdlib -nostartfiles -Wl,--gc-sections -Wl,--build-id=none
            -Wl,--no-warn-rwx-segments -Wl,-T,${P_LINKER_SCRIPT} -o ${elf} ${all_objects}
    ${check_command}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${bin}
    ${seal_command}
    DEPENDS ${objects} ${all_objects} ${P_LINKER_SCRIPT}
            ${CMAKE_SOURCE_DIR}/probe_kernel/pad_probe.py
            ${CMAKE_SOURCE_DIR}/cmake/check_arm_program.py
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
endfunction()
