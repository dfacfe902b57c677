// Fuzzes the sizes that reach the seed table: what the variable probe and the read report, an
// earlier table's size word, the RNG's answers and failing allocations or installations. The
// image must never count more than it reserved, never hand back a block with seed bytes left
// in it, and never touch an earlier table unless the new one is installed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/log.h"
#include "firmware/random_seed.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_rng.h"

namespace {

// Input, read from the front; missing bytes read as 0.
struct input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t u8() { return at < size ? data[at++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= u8() << (8 * i);
        return v;
    }
};

efi_uintn probe_answer, read_answer;
bool variable_exists;

efi_status sized_get_variable(const efi_char16*, const efi_guid*, uint32_t*, efi_uintn* size,
                              void* data)
{
    if (!variable_exists)
        return EFI_NOT_FOUND;
    if (data == nullptr) {
        *size = probe_answer;
        return EFI_BUFFER_TOO_SMALL;
    }
    // A firmware writes at most what it was given room for, whatever it reports.
    std::memset(data, 0x5e, *size);
    *size = read_answer;
    return EFI_SUCCESS;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    input in{data, size};
    const uint32_t flags = in.u8();
    probe_answer = in.u32() >> (in.u8() & 31);  // small sizes as often as huge ones
    read_answer = in.u32() >> (in.u8() & 31);
    const uint32_t earlier_size = in.u32() >> (in.u8() & 31);
    variable_exists = flags & 1;

    log_threshold = 0;  // nothing printed
    standin::firmware fw(4 * standin::MiB);
    standin::rng_protocol rng;
    if (flags & 2) {
        rng.raw_answer = (flags & 4) ? EFI_UNSUPPORTED : EFI_SUCCESS;
        rng.default_answer = (flags & 8) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, rng.protocol());
    }
    fw.runtime_services()->GetVariable = sized_get_variable;
    fw.put_variable(u"RandomSeed", boot_seed_table_guid, 7, {1});  // for the deletion

    boot_seed_table* earlier = nullptr;
    const uint32_t earlier_held = earlier_size <= 600 ? earlier_size : 16;
    if (flags & 16) {
        void* block = nullptr;
        require(fw.allocate_pool(EfiACPIReclaimMemory, 4 + earlier_held, &block) == EFI_SUCCESS);
        earlier = static_cast<boot_seed_table*>(block);
        earlier->size = earlier_size;
        std::memset(earlier->bytes, 0xe1, earlier_held);
        fw.add_configuration_table(boot_seed_table_guid, earlier);
    }
    if (flags & 32)
        fw.fail_call(standin::service::allocate_pool, fw.calls(standin::service::allocate_pool) + 1,
                     EFI_OUT_OF_RESOURCES);
    if (flags & 64)
        fw.fail_call(standin::service::install_configuration_table, 1, EFI_OUT_OF_RESOURCES);

    const efi_status status = install_random_seed();

    const auto* table =
        static_cast<const boot_seed_table*>(fw.configuration_table(boot_seed_table_guid));
    if (status == EFI_SUCCESS) {
        require(table != nullptr && table != earlier);
        uint32_t block_size = 0;
        for (const standin::pool_block& p : fw.allocated_pools())
            if (p.address == table)
                block_size = p.size;
        require(block_size >= 4 && table->size <= block_size - 4);
    } else {
        require(table == earlier);
    }
    for (const standin::freed_pool& f : fw.freed_pools()) {
        const size_t from = f.address == earlier ? 4 : 0;
        for (size_t i = from; i < f.contents.size(); ++i)
            require(f.contents[i] == 0);
    }
    if (earlier != nullptr && status != EFI_SUCCESS)
        for (uint32_t i = 0; i < earlier_held; ++i)
            require(earlier->bytes[i] == 0xe1);
    require(fw.invalid_frees() == 0);
    return 0;
}
