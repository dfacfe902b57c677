// The TPM event log's size rules over arbitrary log bytes: tcg2_event_size on an event in a
// buffer of exactly its room, and install_tpm_log_table with arbitrary last entries and
// final-events tables. The log and the final events lie at the start of regions of exactly
// the bytes that the bounds let the image read (TPM_LOG_SIZE_LIMIT past the location, or past
// the final events' header), each followed by an unreadable page: reading further faults.
// An installed table must hold the log's bytes as far as its size says, and the sizes must be
// those of an independent reading of the rules.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "firmware/tpm_log.h"
#include "fuzz_support.h"
#include "tests/firmware_standin/firmware_standin.h"

namespace {

/* TPM_LOG_SIZE_LIMIT readable bytes, then a page that is not. Zero where no input was put. */
class region {
public:
    explicit region(size_t length) : length_(length)
    {
        void* m = mmap(nullptr, length + 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            fuzz::wrong("no memory for the log's region");
        base_ = static_cast<uint8_t*>(m);
        mprotect(base_ + length, 4096, PROT_NONE);
    }
    /* Puts bytes at the start and clears what the previous input left. */
    void fill(const std::vector<uint8_t>& bytes)
    {
        std::memset(base_, 0, used_);
        used_ = bytes.size() < length_ ? bytes.size() : length_;
        if (used_ != 0)
            std::memcpy(base_, bytes.data(), used_);
    }
    uint8_t* data() { return base_; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(base_); }

private:
    uint8_t* base_;
    size_t length_;
    size_t used_ = 0;
};

uint32_t le32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

/* The rules read again, in 64-bit arithmetic, from the bytes' own description. */
std::optional<uint64_t> reference_event_size(const uint8_t* e, const uint8_t* spec, uint64_t room)
{
    static const uint8_t signature[16] = "Spec ID Event03";
    if (le32(spec) != 0 || le32(spec + 4) != 3)
        return std::nullopt;
    for (int i = 8; i < 28; i++)
        if (spec[i] != 0)
            return std::nullopt;
    if (std::memcmp(spec + 32, signature, 16) != 0)
        return std::nullopt;
    const uint64_t n = le32(spec + 56);
    if (n == 0 || n > TPM_LOG_ALGORITHMS_LIMIT || 28 + 4 * n > le32(spec + 28))
        return std::nullopt;
    if (room < 12 || le32(e + 8) != n)
        return std::nullopt;
    uint64_t at = 12;
    for (uint64_t d = 0; d < n; d++) {
        if (at + 2 > room)
            return std::nullopt;
        const uint16_t id = le16(e + at);
        std::optional<uint64_t> size;
        for (uint64_t i = 0; i < n && !size; i++)
            if (le16(spec + 60 + 4 * i) == id)
                size = le16(spec + 62 + 4 * i);
        if (!size)
            return std::nullopt;
        at += 2 + *size;
    }
    if (at + 4 > room)
        return std::nullopt;
    const uint64_t data = le32(e + at);
    if (data == 0 && le32(e + 4) == 0)
        return std::nullopt;
    if (at + 4 + data > room)
        return std::nullopt;
    return at + 4 + data;
}

std::vector<uint8_t> take(FuzzedDataProvider& in, size_t most)
{
    return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, most));
}

void put_le32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/* A well-formed header event with a few algorithms of the input's choosing, so that most runs
 * get past it to the events. */
std::vector<uint8_t> header_event_from(FuzzedDataProvider& in)
{
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(1, 4);
    std::vector<uint8_t> out(8 + 20, 0);
    out[4] = 3;
    put_le32(out, 16 + 4 + 4 + 4 + 4 * count + 1);
    static const char signature[16] = "Spec ID Event03";
    out.insert(out.end(), signature, signature + 16);
    out.insert(out.end(), 8, 0);
    put_le32(out, count);
    for (uint32_t i = 0; i < count; i++) {
        put_le32(out, in.ConsumeIntegralInRange<uint32_t>(0, 3) |
                          (in.ConsumeIntegralInRange<uint32_t>(0, 64) << 16));
    }
    out.push_back(0);
    return out;
}

}  // namespace

// Tables of up to 16 MiB come and go on every run; AddressSanitizer's default quarantine of
// freed blocks would fill the 32-bit address space with them.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static region log(TPM_LOG_SIZE_LIMIT);
    static region finals(16 + TPM_LOG_SIZE_LIMIT);
    FuzzedDataProvider in(data, size);

    const uint32_t version = in.ConsumeBool() ? TPM_LOG_VERSION_TCG_2 : TPM_LOG_VERSION_TCG_1_2;
    const bool with_finals = in.ConsumeBool();
    const bool below = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const uint32_t last_offset = in.ConsumeIntegral<uint32_t>();
    const uint32_t room = in.ConsumeIntegralInRange<uint32_t>(0, 512);
    std::vector<uint8_t> event = take(in, 512);
    std::vector<uint8_t> final_bytes = take(in, 4096);
    std::vector<uint8_t> log_bytes;
    if (in.ConsumeBool())
        log_bytes = header_event_from(in);
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    log_bytes.insert(log_bytes.end(), rest.begin(), rest.end());
    log.fill(log_bytes);
    finals.fill(final_bytes);

    // One event in a buffer of exactly its room: nothing past it may be read.
    event.resize(room);
    std::vector<uint8_t> exact(event.begin(), event.end());
    const uint32_t length = tcg2_event_size(exact.data(), log.data(), room);
    const std::optional<uint64_t> expected = reference_event_size(exact.data(), log.data(), room);
    fuzz::expect(length == expected.value_or(0), "tcg2_event_size differs from the rules");

    // A last entry anywhere from the location on (or 0); beyond the bounds it must be refused.
    // Now and then one below the location, which must give no table whatever its bytes.
    const uint64_t last_entry = last_offset == 0 ? 0
                                : below         ? log.address() - 1 - last_offset % log.address()
                                                : log.address() + last_offset;
    std::optional<uint64_t> claimed;  // the copy's size by the rules, or none: no table
    if (last_entry == 0) {
        claimed = 0;
    } else if (below) {
        claimed.reset();
    } else if (last_entry < (uint64_t{1} << 32) && last_offset <= TPM_LOG_SIZE_LIMIT) {
        const uint64_t room = std::min<uint64_t>(TPM_LOG_SIZE_LIMIT - last_offset,
                                                 (uint64_t{1} << 32) - last_entry);
        if (version == TPM_LOG_VERSION_TCG_2) {
            claimed = last_offset + reference_event_size(log.data() + last_offset, log.data(),
                                                         room).value_or(0);
        } else if (room >= 32) {
            const uint64_t last = 32 + uint64_t{le32(log.data() + last_offset + 28)};
            if (last <= room)
                claimed = last_offset + last;
        }
    }

    // A small firmware: a large table's pool is refused, and only the request is checked.
    standin::firmware fw(standin::MiB);
    install_tpm_log_table(version, log.address(), last_entry,
                          with_finals ? finals.data() : nullptr);

    const auto pools = fw.calls_of(standin::service::allocate_pool);
    if (!claimed) {
        fuzz::expect(pools.empty(), "a log beyond the bounds got a table's pool");
        return 0;
    }
    fuzz::expect(pools.size() == 1 && pools[0].args[1] == *claimed + 12,
                 "the table's pool is not the size of the log the rules give");
    const uint8_t* table = static_cast<const uint8_t*>(fw.configuration_table(tpm_log_table_guid));
    if (table == nullptr) {
        fuzz::expect(pools[0].result != EFI_SUCCESS, "an allocated table was not installed");
        return 0;
    }
    const uint32_t copied = le32(table);
    fuzz::expect(copied == *claimed, "the table's size is not the pool's");
    fuzz::expect(table[8] == version, "the version changed");
    fuzz::expect(std::memcmp(table + 9, log.data(), copied) == 0, "the copy is not the log");
    fuzz::expect(table[9 + copied] == 0 && table[10 + copied] == 0 && table[11 + copied] == 0,
                 "the three bytes after the log are not zero");

    // The final events up to the first that fails, within the bound.
    uint64_t walked = 0;
    if (with_finals && (le32(finals.data() + 8) | le32(finals.data() + 12)) != 0) {
        for (int32_t count = static_cast<int32_t>(le32(finals.data() + 8)); count > 0; count--) {
            const std::optional<uint64_t> next = reference_event_size(
                finals.data() + 16 + walked, log.data(), TPM_LOG_SIZE_LIMIT - walked);
            if (!next)
                break;
            walked += *next;
        }
    }
    fuzz::expect(le32(table + 4) == walked, "preboot_final_events_bytes differs from the rules");
    return 0;
}
