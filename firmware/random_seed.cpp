// Seed material for the kernel's random number generator.
#include "firmware/random_seed.h"

#include "firmware/firmware_services.h"
#include "firmware/log.h"
#include "firmware/memory.h"
#include "firmware/uefi/guids.h"
#include "firmware/uefi/rng.h"
#include "runtime/runtime.h"

namespace {

constexpr efi_char16 seed_variable_name[] = u"RandomSeed";

/* Sums of reservations stop at the largest 32-bit size instead of wrapping to a small one. */
uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

void clear_seed_bytes(void* bytes, uint32_t size)
{
    memset(bytes, 0, size);
}

efi_status give_up_seed_block(void* block, uint32_t block_size, bool earlier_present,
                              efi_status status)
{
    clear_seed_bytes(block, block_size);
    efi_free_pool(block);
    log_message(LOG_WARNING
                "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    if (earlier_present)
        log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
}

}  // namespace

efi_status install_random_seed()
{
    void* interface = nullptr;
    const efi_status locate_status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                         &interface);
    // A protocol that comes back null counts as missing: there is nothing to call.
    efi_rng_protocol* rng =
        locate_status == EFI_SUCCESS ? static_cast<efi_rng_protocol*>(interface) : nullptr;

    // Only the size matters here: a firmware answers EFI_BUFFER_TOO_SMALL for a variable that
    // exists and leaves the size alone otherwise.
    efi_uintn variable_size = 0;
    efi_get_variable(seed_variable_name, &boot_seed_table_guid, nullptr, &variable_size,
                     nullptr);
    if (rng == nullptr && variable_size == 0)
        return locate_status != EFI_SUCCESS ? locate_status : EFI_NOT_FOUND;

    const boot_seed_table* earlier =
        static_cast<const boot_seed_table*>(find_configuration_table(boot_seed_table_guid));
    const bool earlier_counted = earlier != nullptr && earlier->size <= EARLIER_SEED_LIMIT;
    const uint32_t earlier_size = earlier_counted ? earlier->size : 0;

    uint32_t reserved = rng != nullptr ? RNG_SEED_BYTES : 0;
    reserved = saturating_add(reserved, variable_size);
    reserved = saturating_add(reserved, earlier_size);
    const uint32_t block_size = saturating_add(sizeof(boot_seed_table), reserved);

    // A saturated size is more than a 32-bit firmware can hand out, so it fails here.
    void* buffer = nullptr;
    efi_status status = efi_allocate_pool(EfiACPIReclaimMemory, block_size, &buffer);
    if (status != EFI_SUCCESS) {
        log_message(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        if (earlier != nullptr)
            log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
        return status;
    }
    boot_seed_table* table = static_cast<boot_seed_table*>(buffer);

    // The status of the last source that failed; sources that answer but give no byte leave
    // "not found".
    efi_status failure = EFI_NOT_FOUND;
    uint32_t count = 0;
    if (rng != nullptr) {
        status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RNG_SEED_BYTES, table->bytes);
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, RNG_SEED_BYTES, table->bytes);
        if (status == EFI_SUCCESS)
            count = RNG_SEED_BYTES;
        else
            failure = status;
    }

    if (variable_size != 0) {
        uint8_t* variable_bytes = table->bytes + count;
        efi_uintn read_size = variable_size;
        status = efi_get_variable(seed_variable_name, &boot_seed_table_guid, nullptr, &read_size,
                                  variable_bytes);
        if (status == EFI_SUCCESS)
            status = efi_set_variable(seed_variable_name, &boot_seed_table_guid, 0, 0, nullptr);
        if (status == EFI_SUCCESS) {
            // A firmware that reports more than it was given room for gets no more than the
            // room counted: the table never claims bytes beyond its block.
            count += read_size < variable_size ? read_size : variable_size;
        } else {
            // The variable is still there (or its bytes are suspect): it is not used.
            clear_seed_bytes(variable_bytes, variable_size);
            failure = status;
        }
    }

    // An earlier table alone never makes a new one: it stays as it is.
    if (count == 0)
        return give_up_seed_block(table, block_size, earlier != nullptr, failure);

    if (earlier_counted) {
        memcpy(table->bytes + count, earlier->bytes, earlier_size);
        count += earlier_size;
    }
    table->size = count;

    status = efi_install_configuration_table(&boot_seed_table_guid, table);
    if (status != EFI_SUCCESS)
        return give_up_seed_block(table, block_size, earlier != nullptr, status);

    // The earlier table's bytes now live in the new one; an empty one holds nothing to free.
    if (earlier_counted && earlier_size != 0) {
        boot_seed_table* old = const_cast<boot_seed_table*>(earlier);
        clear_seed_bytes(old->bytes, earlier_size);
        efi_free_pool(old);
    }
    return EFI_SUCCESS;
}

efi_status fill_random_bytes(efi_uintn size, uint8_t* buffer)
{
    void* interface = nullptr;
    efi_status status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
    if (status != EFI_SUCCESS)
        return status;
    efi_rng_protocol* rng = static_cast<efi_rng_protocol*>(interface);
    return rng->GetRNG(rng, nullptr, size, buffer);
}
