// Stands in for the image's payload: the file named by QUORV_PAYLOAD_FILE (an XZ stream and its
// size word) between the symbols the image's linker script defines.

__asm__(".section .rodata\n"
        ".globl compressed_payload\n"
        "compressed_payload:\n"
        ".incbin \"" QUORV_PAYLOAD_FILE "\"\n"
        ".globl compressed_payload_end\n"
        "compressed_payload_end:\n"
        ".previous\n");
