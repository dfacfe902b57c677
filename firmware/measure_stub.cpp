// Until the TPM event log is handed over, nothing is measured.
#include "firmware/measure_stub.h"

efi_status measure_buffer_to_pcr(uint32_t data, uint32_t size, uint32_t index)
{
    (void)data;
    (void)size;
    (void)index;
    return EFI_UNSUPPORTED;
}
