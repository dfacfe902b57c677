// The boot seed table: its sources in order, the limits, the failure paths and the clearing of
// every byte of seed material that goes back to the firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/log.h"
#include "firmware/random_seed.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_rng.h"

namespace {

using standin::service;
using bytes = std::vector<uint8_t>;

const std::u16string VARIABLE = u"RandomSeed";
constexpr uint32_t VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// These texts are compared with the whole console output, not searched for in it, so a missing,
// doubled or extra message fails a case. A line ends in "\r\n" here although the logging call is
// given "\n", as the `seed_messages` test shows.
const std::string NO_MEMORY = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string NO_SEED =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// There is no line end here, so in the expected output this text comes last, as in NO_SEED +
// RETAINING. Adding one would break the rows below that use it.
const std::string RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// The seed_machine constructor turns a value into two answers, one for the raw algorithm and one
// for the default. The default stays EFI_SUCCESS for raw_fails, so a retry that should not happen
// would deliver bytes and change the expected status.
enum class rng_setup {
    absent,
    delivers,          // the raw algorithm works
    raw_unsupported,   // EFI_UNSUPPORTED for raw, the default algorithm works
    raw_fails,         // EFI_DEVICE_ERROR for raw: no retry
    both_unsupported,  // EFI_UNSUPPORTED for raw and then for the default
};

// Callers give each source its own start value: 0x40 for the RNG, 0xa0 for the variable and 0x10
// for an earlier table. Bytes from the wrong source, or in the wrong order, then differ from what
// a test expects.
bytes pattern(uint8_t from, uint32_t length)
{
    return standin::rng_protocol::bytes_from(from, length);
}

// An empty range counts as zero, so a caller that must prove something was cleared has to check
// the length as well.
bool all_zero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// One machine: the firmware, an RNG protocol, the variable and an earlier table as a case asks.
struct seed_machine {
    standin::firmware fw;
    standin::rng_protocol rng;
    // Null when the case has no earlier table. The tests rely on that when they compare it with
    // installed(), which is null too when no table is installed.
    boot_seed_table* earlier = nullptr;
    // Holds the bytes that really follow the size word, which can be fewer than the size word
    // claims. Comparisons with the earlier table therefore take their length from here.
    bytes earlier_bytes;
    unsigned pools_before = 0;

    // A negative size means that the item does not exist. Zero is a case of its own: it stores an
    // empty variable, or installs a table whose size word is 0.
    seed_machine(rng_setup setup, int variable_size, int earlier_size)
    {
        // The threshold is a global that other tests lower. At 7 both the errors (level 3) and the
        // warnings (level 4) reach the console that the tests compare.
        log_threshold = 7;
        if (setup != rng_setup::absent) {
            // raw_unsupported and both_unsupported share the last branch, EFI_UNSUPPORTED; the
            // default algorithm's answer below is what tells them apart.
            rng.raw_answer = setup == rng_setup::delivers         ? EFI_SUCCESS
                             : setup == rng_setup::raw_fails      ? EFI_DEVICE_ERROR
                                                                  : EFI_UNSUPPORTED;
            rng.default_answer =
                setup == rng_setup::both_unsupported ? EFI_UNSUPPORTED : EFI_SUCCESS;
            fw.install_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, rng.protocol());
        }
        if (variable_size >= 0)
            fw.put_variable(VARIABLE, boot_seed_table_guid, VARIABLE_ATTRIBUTES,
                            pattern(0xa0, static_cast<uint32_t>(variable_size)));
        if (earlier_size >= 0) {
            // An earlier stage's table in pool, as a loader would leave it.
            void* block = nullptr;
            // Up to 1024 the block holds what the size word says, so 513 gives 513 bytes. For
            // 0x10000 it holds 16 bytes while the size word says 65536, so code that went by the
            // size word would run past the block.
            const uint32_t held = static_cast<uint32_t>(earlier_size) <= 1024
                                      ? static_cast<uint32_t>(earlier_size)
                                      : 16;  // a size word that claims more than is there
            // A constructor cannot use the ASSERT macros, because they return a value-less
            // `return` from the function, so this check records a failure and goes on. The 4 is
            // the size word in front of the bytes.
            EXPECT_EQ(fw.allocate_pool(EfiACPIReclaimMemory, 4 + held, &block), EFI_SUCCESS);
            earlier = static_cast<boot_seed_table*>(block);
            earlier->size = static_cast<uint32_t>(earlier_size);
            earlier_bytes = pattern(0x10, held);
            std::memcpy(earlier->bytes, earlier_bytes.data(), held);
            fw.add_configuration_table(boot_seed_table_guid, earlier);
        }
        // Must come last: the earlier table's own allocation has to fall before this mark, or
        // image_allocations() would report it as one made by the code under test.
        pools_before = fw.calls(service::allocate_pool);
    }

    // The image's own allocations: type and size of each.
    std::vector<standin::call_record> image_allocations() const
    {
        std::vector<standin::call_record> all = fw.calls_of(service::allocate_pool);
        // Skips the calls made while the machine was set up. With an earlier table, the first
        // record is the constructor's own and the image's begin after it.
        return {all.begin() + pools_before, all.end()};
    }

    const boot_seed_table* installed() const
    {
        return static_cast<const boot_seed_table*>(fw.configuration_table(boot_seed_table_guid));
    }

    // Goes by the address in the record of freed blocks, not by the block's contents, since the
    // memory must not be read once it has been given back.
    bool earlier_freed() const
    {
        for (const standin::freed_pool& f : fw.freed_pools())
            if (f.address == earlier)
                return true;
        return false;
    }
};

struct source_case {
    const char* sentence;
    rng_setup rng;
    int variable_size;  // -1: no variable
    int earlier_size;   // -1: no earlier table; above 1024: a size word only
    // The three flags say whose bytes the new table holds, in the order in which they are joined.
    // All three are false in the rows that end with an error status, where no new table is
    // installed.
    bool rng_used;
    bool variable_used;
    bool earlier_used;
    // When no source delivers, this is the last source's own error: EFI_DEVICE_ERROR after
    // raw_fails, EFI_UNSUPPORTED when both algorithms refuse, and EFI_NOT_FOUND when there was
    // nothing to ask.
    efi_status status;
    std::string console;
};

// GoogleTest finds this function through the type's namespace and prints the sentence instead of
// the raw bytes of the struct, so it has to stay in the same namespace as source_case.
void PrintTo(const source_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// Some rows join the message strings, which works because objects in one source file are
// initialised from top to bottom. The strings must therefore stay above this array.
const source_case source_cases[] = {
    {"only the RNG: 32 bytes, raw algorithm", rng_setup::delivers, -1, -1, true, false, false,
     EFI_SUCCESS, ""},
    {"raw unsupported: the default algorithm gives the 32 bytes", rng_setup::raw_unsupported, -1,
     -1, true, false, false, EFI_SUCCESS, ""},
    {"RNG then the variable then an earlier table, in that order", rng_setup::delivers, 20, 8,
     true, true, true, EFI_SUCCESS, ""},
    {"the RNG fails and the variable delivers: its bytes begin at offset 4",
     rng_setup::raw_fails, 24, -1, false, true, false, EFI_SUCCESS, ""},
    {"no RNG protocol, only the variable", rng_setup::absent, 40, -1, false, true, false,
     EFI_SUCCESS, ""},
    {"an earlier table of 512 bytes is appended", rng_setup::delivers, -1, 512, true, false,
     true, EFI_SUCCESS, ""},
    {"an earlier table of 513 bytes is left out", rng_setup::delivers, -1, 513, true, false,
     false, EFI_SUCCESS, ""},
    {"an earlier table of size 0 adds nothing", rng_setup::delivers, 4, 0, true, true, true,
     EFI_SUCCESS, ""},
    {"an earlier table whose size word claims 0x10000 bytes is left out", rng_setup::delivers,
     -1, 0x10000, true, false, false, EFI_SUCCESS, ""},
    {"an RNG error other than unsupported is not retried; the earlier table alone makes none",
     rng_setup::raw_fails, -1, 64, false, false, false, EFI_DEVICE_ERROR, NO_SEED + RETAINING},
    {"both algorithms unsupported and no variable: nothing", rng_setup::both_unsupported, -1, -1,
     false, false, false, EFI_UNSUPPORTED, NO_SEED},
    {"neither RNG nor variable: silent, the earlier table stays", rng_setup::absent, -1, 64,
     false, false, false, EFI_NOT_FOUND, ""},
    {"a variable of size 0 counts as none", rng_setup::absent, 0, -1, false, false, false,
     EFI_NOT_FOUND, ""},
};

class seed_sources : public testing::TestWithParam<source_case> {};

// Runs install_random_seed() once and then checks, in turn, the table's bytes, the image's one
// allocation, what became of the earlier table, the contents of freed blocks and the deletion of
// the variable.
TEST_P(seed_sources, gathers_in_order_and_clears_what_it_gives_back)
{
    const source_case& c = GetParam();
    seed_machine m(c.rng, c.variable_size, c.earlier_size);
    // The limit of 512 is inclusive: 512 is counted and 513 is not. A size of 0 is counted as
    // well, although it adds nothing to the reservation or to the table.
    const bool earlier_counted = c.earlier_size >= 0 && c.earlier_size <= 512;

    EXPECT_EQ(install_random_seed(), c.status);
    EXPECT_EQ(m.fw.console_text(), c.console);

    // Built up in the order RNG, variable, earlier table. A source that failed adds nothing, so
    // the next one starts where it would have begun: with raw_fails and a 24-byte variable,
    // `expected` is just those 24 bytes.
    bytes expected;
    if (c.rng_used) {
        // The first call's bytes (a retry after EFI_UNSUPPORTED writes the same pattern).
        const bytes rng = pattern(0x40, 32);
        expected.insert(expected.end(), rng.begin(), rng.end());
    }
    if (c.variable_used) {
        const bytes v = pattern(0xa0, static_cast<uint32_t>(c.variable_size));
        expected.insert(expected.end(), v.begin(), v.end());
    }
    if (c.earlier_used)
        expected.insert(expected.end(), m.earlier_bytes.begin(), m.earlier_bytes.end());

    // With no RNG protocol and no variable data the code returns before it allocates. An empty
    // variable (size 0) is treated like a missing one (size -1), hence `<= 0`.
    const bool silent = c.rng == rng_setup::absent && c.variable_size <= 0;
    const std::vector<standin::call_record> allocations = m.image_allocations();
    if (silent) {
        EXPECT_TRUE(allocations.empty()) << "nothing is allocated";
    } else {
        // The element is read right after this, so a wrong count has to end the test here rather
        // than index an empty vector.
        ASSERT_EQ(allocations.size(), 1u);
        EXPECT_EQ(allocations[0].args[0], EfiACPIReclaimMemory);
        // Space is reserved by what might deliver, not by what did. With raw_fails and a 24-byte
        // variable it is 32 + 24 = 56, so 60 bytes are asked for, although the finished table
        // counts 24.
        const uint32_t reserved = (c.rng != rng_setup::absent ? 32 : 0) +
                                  (c.variable_size > 0 ? c.variable_size : 0) +
                                  (earlier_counted ? c.earlier_size : 0);
        EXPECT_EQ(allocations[0].args[1], 4 + reserved) << "4 + the reservations";
    }

    const boot_seed_table* table = m.installed();
    if (c.status == EFI_SUCCESS) {
        ASSERT_NE(table, nullptr);
        // The result has to be a block of its own, since an earlier table cannot grow in place to
        // take the new bytes in front of its own.
        ASSERT_NE(table, m.earlier);
        ASSERT_EQ(table->size, expected.size());
        EXPECT_EQ(bytes(table->bytes, table->bytes + table->size), expected);
        const std::vector<standin::pool_block> pools = m.fw.allocated_pools();
        // The new table, plus the earlier one if it was not freed. An earlier table of 512 bytes
        // is freed and leaves one block; one of 513 bytes or of size 0 stays allocated and makes
        // two.
        ASSERT_EQ(pools.size(), 1u + (m.earlier != nullptr && !m.earlier_freed()));
        EXPECT_EQ(pools.back().address, table);
        EXPECT_EQ(pools.back().type, EfiACPIReclaimMemory);
        EXPECT_EQ(m.fw.configuration_table_count(), 1u) << "the new table takes the old one's place";
    } else {
        // Covers both kinds of failing case: the pointer is the earlier table's address if there
        // was one, and null on both sides if there was not.
        EXPECT_EQ(table, m.earlier) << "an earlier table (or none) stays installed";
    }

    // An earlier table is freed, its bytes cleared, only when it was carried over and held any.
    const bool freed = c.status == EFI_SUCCESS && earlier_counted && c.earlier_size != 0;
    EXPECT_EQ(m.earlier_freed(), freed);
    if (m.earlier != nullptr && !freed) {
        EXPECT_EQ(m.earlier->size, static_cast<uint32_t>(c.earlier_size));
        // The length comes from earlier_bytes because the size word may claim more than the block
        // holds; for 0x10000 just 16 bytes are there to compare.
        EXPECT_EQ(bytes(m.earlier->bytes, m.earlier->bytes + m.earlier_bytes.size()),
                  m.earlier_bytes)
            << "untouched";
    }
    for (const standin::freed_pool& f : m.fw.freed_pools()) {
        if (f.address == m.earlier) {
            // Shows that the whole block was given back, 4 + 512 bytes in the largest case, so
            // that the check for zeros below covers all of the old seed.
            EXPECT_EQ(f.contents.size(), 4u + c.earlier_size);
            uint32_t size_word;
            // Copied out because the record is a plain byte vector; the size word is kept out of
            // the zero check since clearing starts at offset 4.
            std::memcpy(&size_word, f.contents.data(), 4);
            EXPECT_EQ(size_word, static_cast<uint32_t>(c.earlier_size)) << "the size word stays";
            EXPECT_TRUE(all_zero(f.contents.data() + 4, f.contents.size() - 4));
        } else {
            EXPECT_TRUE(all_zero(f.contents.data(), f.contents.size()))
                << "a given-up block is cleared whole";
        }
    }

    if (c.variable_size > 0) {
        // Compares two truth values: the variable must be gone exactly when its bytes were used.
        // If no delete was tried at all, the loop below has nothing to check, and this line is
        // what notices it.
        EXPECT_EQ(m.fw.find_variable(VARIABLE, boot_seed_table_guid) == nullptr,
                  c.variable_used)
            << "the variable is deleted once used";
        for (const standin::call_record& r : m.fw.calls_of(service::set_variable)) {
            EXPECT_EQ(r.args[0], 0u) << "deleted with attributes 0";
            EXPECT_EQ(r.args[1], 0u) << "and size 0";
        }
    }
    EXPECT_EQ(m.fw.invalid_frees(), 0u);
    EXPECT_TRUE(m.fw.unexpected_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(cases, seed_sources, testing::ValuesIn(source_cases));

TEST(seed_rng, asks_for_the_raw_algorithm_then_once_for_the_default)
{
    // The expected number of requests to the RNG. Only EFI_UNSUPPORTED for raw leads to a second
    // one; success and a device error both end after the first.
    struct row {
        rng_setup setup;
        size_t calls;
    } rows[] = {{rng_setup::delivers, 1}, {rng_setup::raw_unsupported, 2},
                {rng_setup::raw_fails, 1}, {rng_setup::both_unsupported, 2}};
    for (const row& r : rows) {
        seed_machine m(r.setup, -1, -1);
        // The status is left to the source_cases rows; this test looks at the requests that the
        // RNG recorded.
        install_random_seed();
        ASSERT_EQ(m.rng.calls().size(), r.calls);
        EXPECT_EQ(m.rng.calls()[0].algorithm, standin::rng_protocol::call::raw);
        EXPECT_EQ(m.rng.calls()[0].length, 32u);
        if (r.calls == 2) {
            EXPECT_EQ(m.rng.calls()[1].algorithm,
                      standin::rng_protocol::call::default_algorithm);
        }
    }
}

// The variable's failures: the bytes it may have left in the block are cleared, not counted.
struct variable_failure_case {
    const char* sentence;
    rng_setup rng;
    // service::count_ stands for "inject nothing"; the row that uses it gets its failure from the
    // growing variable instead.
    service failing;
    // Reads of the variable come in pairs: call 1 is the probe for its size, call 2 fetches the
    // bytes. A value of 2 for get_variable thus fails the fetch after the block has been
    // allocated.
    unsigned nth;  // which call of that service fails
    bool grows;    // the variable grows between the probe and the read
    efi_status status;
    std::string console;
    bool variable_remains;
};

void PrintTo(const variable_failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// When the RNG has delivered, the variable's failure is dropped and the result is EFI_SUCCESS.
// With no RNG, the variable's own error becomes the result.
const variable_failure_case variable_failures[] = {
    {"cannot be deleted, the RNG delivered: a table of the RNG's 32", rng_setup::delivers,
     service::set_variable, 1, false, EFI_SUCCESS, "", true},
    {"cannot be deleted and nothing else: failure path", rng_setup::absent,
     service::set_variable, 1, false, EFI_WRITE_PROTECTED, NO_SEED, true},
    {"the read fails: left alone, not deleted", rng_setup::delivers, service::get_variable, 2,
     false, EFI_SUCCESS, "", true},
    {"grew after the probe: the read is refused, nothing deleted", rng_setup::absent,
     service::count_, 0, true, EFI_BUFFER_TOO_SMALL, NO_SEED, true},
};

class seed_variable_failure : public testing::TestWithParam<variable_failure_case> {};

TEST_P(seed_variable_failure, clears_the_variables_room_and_leaves_it_out)
{
    const variable_failure_case& c = GetParam();
    // The variable has 16 bytes, so the block is 4 + 32 + 16 = 52 bytes with the RNG and 4 + 16 =
    // 20 without it.
    seed_machine m(c.rng, 16, -1);
    if (c.failing != service::count_)
        m.fw.fail_call(c.failing, c.nth, c.failing == service::set_variable
                                             ? EFI_WRITE_PROTECTED
                                             : EFI_DEVICE_ERROR);
    uint8_t* block = nullptr;
    // The block as the image sees it: its address from the allocation.
    m.fw.before_call(service::get_variable, 2, [&] {
        // By the second read the block has been allocated, and the last allocation record carries
        // its address in args[2]. Looking any earlier, at the probe, would find no allocation by
        // the image.
        block = reinterpret_cast<uint8_t*>(
            static_cast<uintptr_t>(m.fw.calls_of(service::allocate_pool).back().args[2]));
        // The probe saw 16 bytes, so that is the room offered. Replacing the value with 24 bytes
        // just before the fetch makes the firmware answer EFI_BUFFER_TOO_SMALL.
        if (c.grows)
            m.fw.put_variable(VARIABLE, boot_seed_table_guid, VARIABLE_ATTRIBUTES,
                              pattern(0xa0, 24));
    });

    EXPECT_EQ(install_random_seed(), c.status);
    EXPECT_EQ(m.fw.console_text(), c.console);
    EXPECT_EQ(m.fw.find_variable(VARIABLE, boot_seed_table_guid) != nullptr, c.variable_remains);
    // A null pointer here means that the second read was never reached, and the checks on the
    // block below would have no address to use.
    ASSERT_NE(block, nullptr);
    const uint32_t rng_bytes = c.rng == rng_setup::absent ? 0 : 32;
    if (c.status == EFI_SUCCESS) {
        const boot_seed_table* table = m.installed();
        // Has to hold before the block is read directly: it proves that the memory is still in use
        // as the installed table. On the failure path the block is gone, so the record of freed
        // blocks is used there.
        ASSERT_EQ(static_cast<const void*>(table), static_cast<void*>(block));
        EXPECT_EQ(table->size, 32u);
        // The table counts 32 bytes but the block is longer: bytes 36 to 51 were the variable's
        // room and lie behind the counted part, where leftovers would otherwise stay in memory
        // handed on.
        EXPECT_TRUE(all_zero(block + 4 + rng_bytes, 16)) << "the variable's room is cleared";
    } else {
        EXPECT_EQ(m.installed(), nullptr);
        ASSERT_EQ(m.fw.freed_pools().size(), 1u);
        // Both failing rows run without an RNG, so this is 4 + 0 + 16 = 20 bytes, size word
        // included.
        EXPECT_EQ(m.fw.freed_pools()[0].contents.size(), 4u + rng_bytes + 16);
        EXPECT_TRUE(all_zero(m.fw.freed_pools()[0].contents.data(), 4 + rng_bytes + 16));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, seed_variable_failure, testing::ValuesIn(variable_failures));

// Allocation and installation failures, with and without an earlier table.
struct give_up_case {
    const char* sentence;
    service failing;
    int earlier_size;
    std::string console;
    bool variable_remains;
};

void PrintTo(const give_up_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// The first two rows fail before the variable is fetched, so it survives. In the last row its
// bytes were already used and it was deleted before the installation was refused, so that seed is
// lost.
const give_up_case give_ups[] = {
    {"no pool: one warning, the variable neither read nor deleted", service::allocate_pool, -1,
     NO_MEMORY, true},
    {"no pool with a large earlier table: both warnings", service::allocate_pool, 600,
     NO_MEMORY + RETAINING, true},
    {"installation refused: block cleared and freed, both warnings, the variable already gone",
     service::install_configuration_table, 32, NO_SEED + RETAINING, false},
};

class seed_give_up : public testing::TestWithParam<give_up_case> {};

TEST_P(seed_give_up, keeps_the_earlier_table_untouched)
{
    const give_up_case& c = GetParam();
    seed_machine m(rng_setup::delivers, 8, c.earlier_size);
    // Counts from the calls made so far, so the next one fails. With the earlier table of 600
    // bytes the set-up has allocated once, and call 2 is the image's.
    m.fw.fail_call(c.failing, m.fw.calls(c.failing) + 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.fw.console_text(), c.console);
    EXPECT_EQ(m.installed(), m.earlier);
    EXPECT_FALSE(m.earlier_freed());
    if (m.earlier != nullptr) {
        EXPECT_EQ(bytes(m.earlier->bytes, m.earlier->bytes + m.earlier_bytes.size()),
                  m.earlier_bytes);
    }
    EXPECT_EQ(m.fw.find_variable(VARIABLE, boot_seed_table_guid) != nullptr, c.variable_remains);
    if (c.failing == service::allocate_pool) {
        EXPECT_EQ(m.fw.calls(service::get_variable), 1u) << "only the probe";
        EXPECT_EQ(m.fw.calls(service::set_variable), 0u);
        // The RNG must not be asked before there is a block to hold its bytes.
        EXPECT_EQ(m.rng.calls().size(), 0u);
    } else {
        ASSERT_EQ(m.fw.freed_pools().size(), 1u);
        const standin::freed_pool& block = m.fw.freed_pools()[0];
        // Size word, RNG, variable and earlier table: 4 + 32 + 8 + 32 = 76 bytes. The copy of the
        // earlier table's bytes is cleared with the rest, while the original stays as it was.
        EXPECT_EQ(block.contents.size(), 4u + 32 + 8 + 32);
        EXPECT_TRUE(all_zero(block.contents.data(), block.contents.size()));
    }
    EXPECT_EQ(m.fw.allocated_pools().size(), m.earlier != nullptr ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, seed_give_up, testing::ValuesIn(give_ups));

// A firmware whose variable service misreports sizes: the probe's answer and the read's.
efi_uintn probe_answer;
// These are globals because the replacement service is a plain function pointer and has no other
// way to receive them. A test sets what it needs before it calls install_random_seed().
efi_uintn read_answer;

efi_status misreporting_get_variable(const efi_char16*, const efi_guid*, uint32_t*,
                                     efi_uintn* size, void* data)
{
    if (data == nullptr) {
        *size = probe_answer;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(data, 0x77, *size);  // fills what it was given, then claims more
    *size = read_answer;
    return EFI_SUCCESS;
}

TEST(seed_sizes, a_probe_near_4_gib_saturates_and_the_allocation_fails)
{
    // The sizes lie around the point where 32 bits overflow. For 0xffffffe0 the wrapped sum would
    // be 32 + 0xffffffe0 = 0, plus 100 and 4: a block of 104 bytes for a variable of nearly 4 GiB.
    for (efi_uintn probed : {efi_uintn{0xffffffe0}, efi_uintn{0xfffffffb}, efi_uintn{0xffffffff}}) {
        seed_machine m(rng_setup::delivers, -1, 100);
        probe_answer = probed;
        // Replaced after the machine is built; read_answer needs no value here because the failed
        // allocation ends the run before the fetch.
        m.fw.runtime_services()->GetVariable = misreporting_get_variable;

        EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
        const std::vector<standin::call_record> allocations = m.image_allocations();
        ASSERT_EQ(allocations.size(), 1u);
        EXPECT_EQ(allocations[0].args[1], 0xffffffffu) << "saturated, not wrapped";
        EXPECT_EQ(m.fw.console_text(), NO_MEMORY + RETAINING);
        EXPECT_EQ(m.installed(), m.earlier);
    }
}

TEST(seed_sizes, a_read_that_claims_more_than_its_room_counts_only_the_room)
{
    seed_machine m(rng_setup::delivers, -1, 8);
    probe_answer = 16;
    read_answer = 4096;
    m.fw.runtime_services()->GetVariable = misreporting_get_variable;
    // Gives the deletion something to find. Its one byte is not what gets read, since GetVariable
    // has been replaced above.
    m.fw.put_variable(VARIABLE, boot_seed_table_guid, VARIABLE_ATTRIBUTES, {1});  // to delete

    EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
    const boot_seed_table* table = m.installed();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->size, 32u + 16 + 8);
    // Bytes 0 to 31 are the RNG's, 32 to 47 the variable's room, and 48 to 55 the earlier table.
    // Counting the claimed 4096 would have put the last part far outside the 60-byte block.
    EXPECT_EQ(bytes(table->bytes + 32, table->bytes + 48), bytes(16, 0x77));
    EXPECT_EQ(bytes(table->bytes + 48, table->bytes + 56), m.earlier_bytes)
        << "the earlier table follows the counted room";
    EXPECT_EQ(m.fw.allocated_pools().back().size, 4u + 32 + 16 + 8);
}

TEST(seed_sizes, a_read_that_gives_less_than_probed_counts_what_it_gave)
{
    seed_machine m(rng_setup::absent, -1, -1);
    probe_answer = 16;
    read_answer = 5;
    m.fw.runtime_services()->GetVariable = misreporting_get_variable;
    m.fw.put_variable(VARIABLE, boot_seed_table_guid, VARIABLE_ATTRIBUTES, {1});

    EXPECT_EQ(install_random_seed(), EFI_SUCCESS);
    ASSERT_NE(m.installed(), nullptr);
    // The block was sized for the 16 bytes of the probe, yet the table counts the 5 that the fetch
    // reported.
    EXPECT_EQ(m.installed()->size, 5u);
}

TEST(seed_messages, retaining_warning_has_no_line_feed_so_the_next_message_follows)
{
    seed_machine m(rng_setup::raw_fails, -1, 8);
    install_random_seed();
    // LOG_ERROR is a string literal joined to the text. The call passes no "EFI stub: " and a bare
    // "\n", so the expected output also shows that the logger adds the prefix and the carriage
    // return.
    log_message(LOG_ERROR "ERROR: next\n");
    EXPECT_EQ(m.fw.console_text(),
              NO_SEED + RETAINING + "EFI stub: ERROR: next\r\n");
}

TEST(fill_random_bytes, uses_the_default_algorithm_and_prints_nothing)
{
    // In the third row `answer` has no effect, since no protocol is installed; the EFI_NOT_FOUND
    // comes from the failed search for it.
    struct row {
        bool protocol;
        efi_status answer;
        efi_status expected;
    } rows[] = {{true, EFI_SUCCESS, EFI_SUCCESS},
                {true, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
                {false, EFI_SUCCESS, EFI_NOT_FOUND}};
    for (const row& r : rows) {
        // `delivers` lets the raw algorithm succeed too, so a request for the wrong algorithm
        // would still return bytes; the check on the recorded algorithm is what notices it.
        seed_machine m(r.protocol ? rng_setup::delivers : rng_setup::absent, -1, -1);
        m.rng.default_answer = r.answer;
        uint8_t buffer[7] = {};
        EXPECT_EQ(fill_random_bytes(sizeof buffer, buffer), r.expected);
        EXPECT_EQ(m.fw.console_text(), "");
        // Without the protocol the RNG was not called, so there is no record to index below.
        if (!r.protocol)
            continue;
        ASSERT_EQ(m.rng.calls().size(), 1u);
        EXPECT_EQ(m.rng.calls()[0].algorithm, standin::rng_protocol::call::default_algorithm);
        EXPECT_EQ(m.rng.calls()[0].length, 7u);
        EXPECT_EQ(m.rng.calls()[0].buffer, buffer);
        if (r.answer == EFI_SUCCESS) {
            EXPECT_EQ(bytes(buffer, buffer + 7), pattern(0x40, 7));
        }
    }
}

}  // namespace
