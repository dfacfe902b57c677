// The TPM event log's copy for the kernel and the measurements into PCR 9, on the stand-in's
// TCG2 and CC protocols with logs built here.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/command_line.h"
#include "firmware/boot_options.h"
#include "firmware/log.h"
#include "firmware/tpm_log.h"
#include "firmware/uefi/guids.h"
#include "tests/firmware_standin/firmware_standin.h"
#include "tests/firmware_standin/standin_tpm.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
using standin::digest_algorithm;
using standin::service;
using standin::SHA1;
using standin::SHA256;
using standin::SHA384;

// The digest algorithms that the header event declares. An event's size can only be worked out
// from that list, so events built with other banks serve as malformed ones.
const std::vector<digest_algorithm> BANKS = {SHA1, SHA256};

// Leaves out the terminating NUL, so "crtm" gives 4 bytes; the event sizes worked out from these
// texts depend on that.
bytes text_bytes(const char* text)
{
    return bytes(text, text + std::strlen(text));
}

// Lowest byte first, whatever the host's order: 0x80000003 becomes 03 00 00 80.
bytes le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The measuring function takes 32-bit addresses, so upper bits are dropped here. The result is
// right only for memory below 4 GiB; the measurement test compares it with the full address and
// would notice a loss.
uint32_t address_of(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Copies instead of casting the pointer, because fields are read here from addresses that need not
// be a multiple of four.
uint32_t read32(const uint8_t* p)
{
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

/* Copies bytes to an odd address, so that no field of the log is aligned. */
struct odd_placement {
    std::vector<uint8_t> storage;
    // A vector's storage starts at an even address, so one spare byte in front makes the data
    // start at an odd one.
    explicit odd_placement(const bytes& b) : storage(b.size() + 1)
    {
        std::copy(b.begin(), b.end(), storage.begin() + 1);
    }
    const uint8_t* data() const { return storage.data() + 1; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(data()); }
};

/* A log: the header event of BANKS, then three events (a PCR 0 one, a separator, a PCR 9 one). */
standin::event_log agile_log(std::vector<digest_algorithm> banks = BANKS)
{
    // The header event has to be added first, since the sizes of the later events are read with
    // its list. `starts` gets the offset of each event added.
    standin::event_log log;
    log.add(standin::header_event(banks));
    log.add(standin::tcg2_event(0, 8, banks, text_bytes("crtm")));
    log.add(standin::tcg2_event(7, 4, banks, le32(0)));
    log.add(standin::tcg2_event(9, 6, banks, text_bytes("last event")));
    return log;
}

/* The installed tpm_log_table, taken apart. */
struct installed_table {
    uint32_t size;
    uint32_t final_bytes;
    uint8_t version;
    bytes log;
    bytes tail;
    uint32_t pool_size;
    uint32_t pool_type;
};

std::optional<installed_table> table_of(standin::firmware& fw)
{
    // The layout is size at 0, final-event bytes at 4, version at 8, then the log from 9 on. The
    // log is not aligned, which is why plain bytes are read here instead of a struct.
    const uint8_t* t = static_cast<const uint8_t*>(fw.configuration_table(tpm_log_table_guid));
    if (t == nullptr)
        return std::nullopt;
    installed_table out{read32(t), read32(t + 4), t[8], {}, {}, 0, 0};
    out.log.assign(t + 9, t + 9 + out.size);
    // The three bytes behind the log: 9 + size + 3 gives the size + 12 that is allocated. For a
    // log of 40 bytes they are at 49 to 51 of a 52-byte block.
    out.tail.assign(t + 9 + out.size, t + 12 + out.size);
    // Finds the block that begins at the table. Both pool fields stay 0 if there is none, which
    // then fails the comparisons in copy_size.
    for (const standin::pool_block& pool : fw.allocated_pools())
        if (pool.address == t) {
            out.pool_size = pool.size;
            out.pool_type = pool.type;
        }
    return out;
}

class tpm_log_test : public ::testing::Test {
protected:
    void SetUp() override { road::reset_road_state(); }
};

// ------------------------------------------------------------------------------------------
// The size of the copy and the table's bytes.

struct copy_case {
    const char* sentence;
    uint32_t version;
    bytes log;
    std::vector<uint32_t> starts;  // of the events; the last is the last entry
    bool empty;                    // last entry 0
    uint32_t expected_size;
};

void PrintTo(const copy_case& c, std::ostream* os)
{
    *os << c.sentence;
}

copy_case agile_case(const char* sentence, standin::event_log log, bool include_last)
{
    // Leaving out the last event does not empty the copy: it ends where that event starts, and
    // what comes before is kept. When the header event is itself the last one, that offset is 0.
    const uint32_t size =
        include_last ? static_cast<uint32_t>(log.bytes.size()) : log.starts.back();
    return {sentence, 2, log.bytes, log.starts, false, size};
}

// Takes the log by value and returns the changed copy, so the added event becomes the last entry
// and the caller's log is not touched.
standin::event_log with_last(standin::event_log log, const bytes& last)
{
    log.add(last);
    return log;
}

/* A header event of BANKS with one byte changed. */
standin::event_log header_event_changed(uint32_t offset, uint8_t value)
{
    // The offsets used with this function follow the header event's layout: 0 is the PCR, 4 the
    // type, 8 to 27 the digest, 28 the event size, and from 32 on a 16-byte signature, so 32 + 15
    // is its NUL.
    standin::event_log log = agile_log();
    log.bytes[offset] = value;
    return log;
}

standin::event_log header_event_with_count(uint32_t count)
{
    standin::event_log log = agile_log();
    const bytes c = le32(count);
    // Offset 56 is numberOfAlgorithms: 32 bytes of event header and 24 bytes of the event data
    // that come before it. The list behind it is left as it was.
    std::copy(c.begin(), c.end(), log.bytes.begin() + 56);
    return log;
}

// A function, since the logs have to be put together step by step. INSTANTIATE_TEST_SUITE_P copies
// the returned cases, so nothing refers to the local logs afterwards.
std::vector<copy_case> copy_cases()
{
    standin::event_log only_header_event;
    only_header_event.add(standin::header_event(BANKS));
    standin::event_log tcg1;
    tcg1.add(standin::tcg1_event(0, 8, text_bytes("crtm")));
    // With 77 bytes of data this event takes 32 + 77 = 109 bytes. The first one takes 32 + 4 = 36,
    // so the last entry is at offset 36 and the copy has 145 bytes.
    tcg1.add(standin::tcg1_event(4, 0x80000003, bytes(77, 0x42)));
    standin::event_log tcg1_empty_last;
    tcg1_empty_last.add(standin::tcg1_event(0, 8, text_bytes("crtm")));
    // Type 0 and size 0 mean "no event" in a crypto-agile log but not in this format, so the copy
    // is 36 + 32 = 68 bytes long.
    tcg1_empty_last.add(standin::tcg1_event(0, 0, {}));

    return {
        agile_case("a crypto-agile log is copied to the end of its last event", agile_log(), true),
        agile_case("three banks of different digest sizes",
                   agile_log({SHA1, SHA256, SHA384}), true),
        {"an empty log (last entry 0) gives size 0", 2, agile_log().bytes, {0}, true, 0},
        {"an empty TCG 1.2 log gives size 0 too", 1, tcg1.bytes, {0}, true, 0},
        agile_case("a log whose last event is its header event gives size 0", only_header_event,
                   false),
        agile_case("header event in PCR 1: the last event is left out", header_event_changed(0, 1),
                   false),
        agile_case("header event of type 4: left out", header_event_changed(4, 4), false),
        agile_case("header event with a non-zero digest byte: left out",
                   header_event_changed(27, 1), false),
        agile_case("header event signature Event02: left out",
                   header_event_changed(32 + 14, '2'), false),
        agile_case("header event signature without its NUL: left out",
                   header_event_changed(32 + 15, ' '),
                   false),
        agile_case("numberOfAlgorithms 0: left out", header_event_with_count(0), false),
        agile_case("a digest count that differs from numberOfAlgorithms: left out",
                   with_last(agile_log(), standin::tcg2_event(9, 6, {SHA1}, {1})), false),
        agile_case("an algorithm missing from the header event's list: left out",
                   with_last(agile_log(), standin::tcg2_event(9, 6, {SHA1, SHA384}, {1})), false),
        agile_case("EventType 0 and EventSize 0 is no event: left out",
                   with_last(agile_log(), standin::tcg2_event(0, 0, BANKS, {})), false),
        agile_case("EventType 0 with data is an event",
                   with_last(agile_log(), standin::tcg2_event(0, 0, BANKS, {7})), true),
        agile_case("EventType 1 without data is an event",
                   with_last(agile_log(), standin::tcg2_event(0, 1, BANKS, {})), true),
        {"a TCG 1.2 log ends 32 + EventSize past its last event", 1, tcg1.bytes, tcg1.starts,
         false, static_cast<uint32_t>(tcg1.bytes.size())},
        {"a TCG 1.2 last event of type 0 and size 0 still counts 32 bytes", 1,
         tcg1_empty_last.bytes, tcg1_empty_last.starts, false,
         static_cast<uint32_t>(tcg1_empty_last.bytes.size())},
    };
}

class copy_size : public tpm_log_test, public ::testing::WithParamInterface<copy_case> {};

TEST_P(copy_size, copies_the_log_up_to_the_end_of_its_last_event)
{
    const copy_case& c = GetParam();
    standin::firmware fw;
    odd_placement log(c.log);
    // Address 0 as the last entry is how the firmware reports a log without events, even though
    // the log's location is valid.
    const uint64_t last = c.empty ? 0 : log.address() + c.starts.back();

    install_tpm_log_table(c.version, log.address(), last, nullptr);

    const std::optional<installed_table> table = table_of(fw);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->size, c.expected_size);
    EXPECT_EQ(table->version, c.version);
    EXPECT_EQ(table->final_bytes, 0u);
    // Compares against the original bytes, so a copy that has the right length but starts at the
    // wrong place fails too.
    EXPECT_EQ(table->log, bytes(c.log.begin(), c.log.begin() + c.expected_size));
    EXPECT_EQ(table->tail, bytes(3, 0));
    // An empty log still gets a table, of 0 + 12 bytes, so that the version and the count of final
    // bytes can be handed over.
    EXPECT_EQ(table->pool_size, c.expected_size + 12);
    EXPECT_EQ(table->pool_type, static_cast<uint32_t>(EfiACPIReclaimMemory));
    EXPECT_EQ(fw.allocated_pools().size(), 1u);
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(logs, copy_size, ::testing::ValuesIn(copy_cases()));

// ------------------------------------------------------------------------------------------
// preboot_final_events_bytes: the final-events table's events up to the first that fails.

struct final_case {
    const char* sentence;
    // Kept apart from the number of events supplied, so a row can claim more or fewer than there
    // are.
    uint64_t number_of_events;
    std::vector<bytes> events;
    uint32_t expected;
};

void PrintTo(const final_case& c, std::ostream* os)
{
    *os << c.sentence;
}

const bytes FINAL_A = standin::tcg2_event(5, 0x80000007, BANKS, text_bytes("Exit Boot Services"));
const bytes FINAL_B = standin::tcg2_event(5, 0x80000007, BANKS, text_bytes("Returned"));
// Carries one digest while the header event lists two algorithms, so its size cannot be determined
// and the count ends in front of it.
const bytes FINAL_BAD = standin::tcg2_event(5, 0x80000007, {SHA1}, text_bytes("one bank"));
// 12 bytes of header, 22 and 34 for the two digests with their ids, 4 for the size and 18 of text:
// 90. The shorter text makes B 80, so the two events cannot be mistaken for each other in a sum.
const uint32_t A = static_cast<uint32_t>(FINAL_A.size());
const uint32_t B = static_cast<uint32_t>(FINAL_B.size());

// The count is taken from the low 32 bits and read as signed: 0x100000000 becomes 0 and 0x80000001
// becomes negative, and both count nothing. A failing event ends the walk, and valid events behind
// it are not added.
const final_case final_cases[] = {
    {"no events", 0, {}, 0},
    {"one event", 1, {FINAL_A}, A},
    {"three events", 3, {FINAL_A, FINAL_B, FINAL_A}, A + B + A},
    {"NumberOfEvents 2 counts two of three", 2, {FINAL_A, FINAL_B, FINAL_A}, A + B},
    {"three events whose second fails: the first alone", 3, {FINAL_A, FINAL_BAD, FINAL_B}, A},
    {"a first event that fails: 0", 2, {FINAL_BAD, FINAL_A}, 0},
    {"NumberOfEvents with low 32 bits 0 counts nothing", 0x100000000ull, {FINAL_A}, 0},
    {"NumberOfEvents with the top bit of its low word set counts nothing", 0x80000001ull,
     {FINAL_A}, 0},
    // Without the stop at the first failing event this is two thousand million passes.
    {"NumberOfEvents 0x7fffffff over one event: the walk stops at the next", 0x7fffffffull,
     {FINAL_A, bytes(64, 0)}, A},
    {"an event of type 0 and size 0 ends the count", 3,
     {FINAL_A, standin::tcg2_event(0, 0, BANKS, {}), FINAL_B}, A},
};

class final_events : public tpm_log_test, public ::testing::WithParamInterface<final_case> {};

TEST_P(final_events, count_the_events_before_the_first_that_fails)
{
    const final_case& c = GetParam();
    standin::firmware fw;
    standin::event_log log = agile_log();
    const bytes table_bytes = standin::final_events_table(c.number_of_events, c.events);
    // The table is placed at an odd address too, so its 64-bit count and the events behind it are
    // read unaligned.
    odd_placement table(table_bytes);

    // The log is needed as well as the table, because the digest sizes of the final events come
    // from the log's header event.
    install_tpm_log_table(2, log.location(), log.last_entry(), table.data());
    ASSERT_TRUE(table_of(fw).has_value());
    EXPECT_EQ(table_of(fw)->final_bytes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(tables, final_events, ::testing::ValuesIn(final_cases));

TEST_F(tpm_log_test, an_empty_log_still_counts_the_final_events)
{
    standin::firmware fw;
    standin::event_log log = agile_log();
    const bytes table = standin::final_events_table(2, {FINAL_A, FINAL_B});
    // The last entry is 0 but the location still points to a valid header event. That is enough to
    // measure the final events, so an empty log must not cut the count short.
    install_tpm_log_table(2, log.location(), 0, table.data());
    ASSERT_TRUE(table_of(fw).has_value());
    EXPECT_EQ(table_of(fw)->size, 0u);
    EXPECT_EQ(table_of(fw)->final_bytes, A + B);
}

TEST_F(tpm_log_test, an_invalid_header_event_counts_no_final_event)
{
    standin::firmware fw;
    // Puts the header event in PCR 1. Without a valid list of algorithms no event's size can be
    // known, so two well-formed final events add up to 0.
    standin::event_log log = header_event_changed(0, 1);
    const bytes table = standin::final_events_table(2, {FINAL_A, FINAL_B});
    install_tpm_log_table(2, log.location(), log.last_entry(), table.data());
    ASSERT_TRUE(table_of(fw).has_value());
    EXPECT_EQ(table_of(fw)->final_bytes, 0u);
}

// ------------------------------------------------------------------------------------------
// The choice of log.

struct choice_case {
    const char* sentence;
    bool tcg2;
    std::optional<standin::event_log_answer> tcg2_format2;  // nullopt: EFI_UNSUPPORTED
    std::optional<standin::event_log_answer> tcg2_format1;
    bool cc;
    std::optional<standin::event_log_answer> cc_format2;
    // The formats in the order in which they are asked for. An empty list for a protocol that
    // exists means that it was not asked at all.
    std::vector<uint32_t> tcg2_formats_asked;
    std::vector<uint32_t> cc_formats_asked;
    // Also tells the test which log to expect: 2 for the crypto-agile one, 1 for the TCG 1.2 one.
    int expected_version;  // 0: no table
    bool tcg2_final;       // preboot_final_events_bytes counted from the TCG2 final events
    bool cc_final;
};

void PrintTo(const choice_case& c, std::ostream* os)
{
    *os << c.sentence;
}

/* Placeholders for the log's addresses, filled in by the test. */
constexpr uint64_t AGILE = 1;
// Placeholders must not be 0, since a location of 0 is itself an answer under test: success
// without a log.
constexpr uint64_t TCG1 = 2;

// Sets the last entry to the placeholder as well; `resolve` replaces both with real addresses
// later, when the logs exist.
standin::event_log_answer ok(uint64_t which)
{
    return {EFI_SUCCESS, which, which};
}
const standin::event_log_answer FAILS = {EFI_DEVICE_ERROR, 0, 0};
// A successful status is not enough for a log to be taken. This answer is treated like a failure:
// format 1 is tried next, or no table is made.
const standin::event_log_answer AT_ZERO = {EFI_SUCCESS, 0, 0};

const choice_case choice_cases[] = {
    {"no protocol: no table", false, {}, {}, false, {}, {}, {}, 0, false, false},
    {"TCG2 with a crypto-agile log: version 2 with the TCG2 final events", true, ok(AGILE),
     ok(TCG1), false, {}, {2}, {}, 2, true, false},
    {"TCG2 format 2 fails: the TCG 1.2 log, no final events", true, FAILS, ok(TCG1), false, {},
     {2, 1}, {}, 1, false, false},
    {"TCG2 format 2 answers location 0: the TCG 1.2 log instead", true, AT_ZERO, ok(TCG1),
     false, {}, {2, 1}, {}, 1, false, false},
    {"TCG2 both formats fail: no table, and the CC protocol is not tried", true, FAILS, FAILS,
     true, ok(AGILE), {2, 1}, {}, 0, false, false},
    {"TCG2 format 1 answers location 0: no table", true, FAILS, AT_ZERO, false, {}, {2, 1}, {},
     0, false, false},
    {"TCG2 is preferred over CC", true, ok(AGILE), {}, true, ok(AGILE), {2}, {}, 2, true, false},
    {"CC alone: format 2 with the CC final events", false, {}, {}, true, ok(AGILE), {}, {2}, 2,
     false, true},
    {"CC GetEventLog fails: no table", false, {}, {}, true, FAILS, {}, {2}, 0, false, false},
    {"CC answers location 0: no table", false, {}, {}, true, AT_ZERO, {}, {2}, 0, false, false},
};

class log_choice : public tpm_log_test, public ::testing::WithParamInterface<choice_case> {};

// Sets up the protocols that the case names, lets collect_tpm_event_log() choose, and then checks
// both the questions asked and the log that was copied.
TEST_P(log_choice, takes_the_log_that_the_firmware_offers)
{
    const choice_case& c = GetParam();
    standin::firmware fw;
    standin::event_log agile = agile_log();
    standin::event_log tcg1;
    tcg1.add(standin::tcg1_event(0, 8, text_bytes("crtm")));
    const bytes tcg2_final = standin::final_events_table(1, {FINAL_A});
    const bytes cc_final = standin::final_events_table(2, {FINAL_A, FINAL_B});
    // Both final-events tables are present in all cases, with one event for TCG2 and two for CC.
    // Taking the wrong one shows as 170 bytes instead of 90, or the other way round.
    fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                               const_cast<uint8_t*>(tcg2_final.data()));
    fw.add_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID,
                               const_cast<uint8_t*>(cc_final.data()));
    // Swaps a placeholder for the address of a log that lives in this test. An answer with
    // location 0 matches neither and is passed on unchanged.
    auto resolve = [&](standin::event_log_answer a) {
        if (a.location == AGILE)
            a = {a.status, agile.location(), agile.last_entry()};
        else if (a.location == TCG1)
            a = {a.status, tcg1.location(), tcg1.last_entry()};
        return a;
    };

    // Constructing a protocol with `fw` is what makes it available to the code under test, so it
    // is created only if the case asks for it.
    std::optional<standin::tcg2_protocol> tcg2;
    std::optional<standin::cc_protocol> cc;
    if (c.tcg2) {
        tcg2.emplace(fw);
        if (c.tcg2_format2)
            tcg2->answer_event_log(2, resolve(*c.tcg2_format2));
        if (c.tcg2_format1)
            tcg2->answer_event_log(1, resolve(*c.tcg2_format1));
    }
    if (c.cc) {
        cc.emplace(fw);
        if (c.cc_format2)
            cc->answer_event_log(2, resolve(*c.cc_format2));
    }

    collect_tpm_event_log();

    if (tcg2) {
        EXPECT_EQ(tcg2->event_log_formats(), c.tcg2_formats_asked);
    }
    if (cc) {
        EXPECT_EQ(cc->event_log_formats(), c.cc_formats_asked);
    }
    EXPECT_EQ(fw.console_text(), "");
    const std::optional<installed_table> table = table_of(fw);
    if (c.expected_version == 0) {
        EXPECT_FALSE(table.has_value());
        // With no usable log nothing may be left allocated either, and the test stops here because
        // there is no table to look into.
        EXPECT_TRUE(fw.allocated_pools().empty());
        return;
    }
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->version, c.expected_version);
    const bytes& expected_log = c.expected_version == 2 ? agile.bytes : tcg1.bytes;
    EXPECT_EQ(table->log, expected_log);
    // Format 1 has no final events, so both flags are false there and 0 is expected although both
    // tables were offered.
    EXPECT_EQ(table->final_bytes, c.tcg2_final ? A : c.cc_final ? A + B : 0);
    EXPECT_TRUE(fw.unexpected_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(firmwares, log_choice, ::testing::ValuesIn(choice_cases));

// ------------------------------------------------------------------------------------------
// The table's failure rows.

TEST_F(tpm_log_test, no_memory_for_the_table_prints_the_error_and_installs_nothing)
{
    standin::firmware fw;
    standin::event_log log = agile_log();
    fw.fail_call(service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
    install_tpm_log_table(2, log.location(), log.last_entry(), nullptr);
    EXPECT_FALSE(table_of(fw).has_value());
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_TRUE(fw.allocated_pools().empty());
    const auto calls = fw.calls_of(service::allocate_pool);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], static_cast<uint64_t>(EfiACPIReclaimMemory));
    // The request is recorded although it failed, so the size can be checked without a table: the
    // log plus 12 bytes.
    EXPECT_EQ(calls[0].args[1], log.bytes.size() + 12);
}

TEST_F(tpm_log_test, the_allocation_error_is_level_3)
{
    standin::firmware fw;
    standin::event_log log = agile_log();
    fw.fail_call(service::allocate_pool, 1, EFI_OUT_OF_RESOURCES);
    // A message is printed when its level is below the threshold, so an error of level 3 is hidden
    // at 3 and would appear at 4.
    log_threshold = 3;
    install_tpm_log_table(2, log.location(), log.last_entry(), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(tpm_log_test, a_refused_table_is_freed_silently)
{
    standin::firmware fw;
    standin::event_log log = agile_log();
    fw.fail_call(service::install_configuration_table, 1, EFI_OUT_OF_RESOURCES);
    install_tpm_log_table(2, log.location(), log.last_entry(), nullptr);
    EXPECT_FALSE(table_of(fw).has_value());
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.allocated_pools().empty());
    // One free for the one block allocated; together with the check for invalid frees this rules
    // out both a leak and a second free.
    EXPECT_EQ(fw.calls(service::free_pool), 1u);
    EXPECT_EQ(fw.invalid_frees(), 0u);
}

// ------------------------------------------------------------------------------------------
// Bounds on what the log claims.

/* Bytes that end right before a page that cannot be read or written. */
class guarded_bytes {
public:
    // Rounds up to whole pages, adds one for the guard and pushes the data against it. For 76
    // bytes that is a mapping of 8192 bytes with the data at offset 4020, so the byte after the
    // last faults.
    explicit guarded_bytes(size_t length)
    {
        const size_t pages = (length + 4095) / 4096;
        mapping_size_ = (pages + 1) * 4096;
        void* m = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED)
            throw std::bad_alloc();
        mapping_ = static_cast<uint8_t*>(m);
        mprotect(mapping_ + pages * 4096, 4096, PROT_NONE);
        // The start is aligned only if the length happens to allow it, so code that reads from
        // here must cope with unaligned fields.
        data_ = mapping_ + pages * 4096 - length;
    }
    ~guarded_bytes() { munmap(mapping_, mapping_size_); }
    // The destructor unmaps the region, so a copy would unmap the same pages a second time.
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;
    uint8_t* data() { return data_; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }

private:
    uint8_t* mapping_;
    size_t mapping_size_;
    uint8_t* data_;
};

struct bound_case {
    const char* sentence;
    uint32_t version;
    uint64_t location_offset;  // added to the log's address
    // Signed and 64 bits wide, so that a row can place the last entry 4 GiB away; the sum with the
    // log's address is formed in 64 bits.
    int64_t last_offset;       // from the log's address (may be negative or huge)
    bool table;
};

void PrintTo(const bound_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// In the first two rows the location moves 64 bytes up while the last entry stays at the log's
// start, which puts it below the location. An unsigned difference would then look like a huge log.
const bound_case bound_cases[] = {
    {"a last entry below the location gives no table", 2, 64, 0, false},
    {"a TCG 1.2 last entry below the location gives no table", 1, 64, 0, false},
    {"a last entry more than the size limit past the location gives no table", 1, 0,
     TPM_LOG_SIZE_LIMIT + 1, false},
    {"a last entry above 4 GiB gives no table", 2, 0, 0x100000000ll, false},
};

class log_bounds : public tpm_log_test, public ::testing::WithParamInterface<bound_case> {};

TEST_P(log_bounds, refuse_a_log_that_cannot_be)
{
    const bound_case& c = GetParam();
    standin::firmware fw;
    standin::event_log log = agile_log();
    const uint64_t location = log.location() + c.location_offset;
    install_tpm_log_table(c.version, location, log.location() + c.last_offset, nullptr);
    EXPECT_EQ(table_of(fw).has_value(), c.table);
    // The refusal has to come before any memory is asked for, not from an allocation that happens
    // to fail.
    EXPECT_EQ(fw.calls(service::allocate_pool), 0u);
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(claims, log_bounds, ::testing::ValuesIn(bound_cases));

/* A TCG 1.2 log of one event whose EventSize is chosen, at the start of a guarded region. */
TEST_F(tpm_log_test, a_tcg1_log_may_reach_the_size_limit_and_not_beyond)
{
    // Exactly as long as the limit, so a copy that went one byte further would run into the
    // unreadable page.
    guarded_bytes region(TPM_LOG_SIZE_LIMIT);
    std::memset(region.data(), 0x3c, 64);
    // The log's size is 32 for what comes before the last event, 32 for its header, and EventSize.
    // With EventSize at the limit minus 64 it ends exactly at the limit, and one more is refused.
    const uint32_t last_at = 32;
    struct row {
        uint32_t event_size;
        bool table;
    } rows[] = {
        {TPM_LOG_SIZE_LIMIT - last_at - 32, true},
        {TPM_LOG_SIZE_LIMIT - last_at - 32 + 1, false},
        {0xffffffffu - 31, false},  // 32 + EventSize wraps 32 bits
        {0xffffffffu, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.event_size);
        // Given more memory than the limit because the first row really copies a log of that
        // length. A new firmware for each row also starts the call counts at zero.
        standin::firmware fw(TPM_LOG_SIZE_LIMIT + standin::MiB);
        const bytes size = le32(r.event_size);
        // EventSize is at offset 28, the last field of the 32-byte header. For 0xffffffe0 the sum
        // with 32 would wrap to 0 and make the log look short.
        std::memcpy(region.data() + last_at + 28, size.data(), 4);
        install_tpm_log_table(1, region.address(), region.address() + last_at, nullptr);
        ASSERT_EQ(table_of(fw).has_value(), r.table);
        if (r.table) {
            EXPECT_EQ(table_of(fw)->size, TPM_LOG_SIZE_LIMIT);
        } else {
            EXPECT_EQ(fw.calls(service::allocate_pool), 0u);
        }
    }
}

TEST_F(tpm_log_test, a_tcg1_last_event_at_the_top_of_the_address_space_is_not_read)
{
    // The header would cross 4 GiB: refused before the EventSize is read (a read would fault).
    standin::firmware fw;
    // 0xfffffff0 + 32 is 0x100000010, past the top of 32 bits, while the last entry itself is
    // still a valid 32-bit address above the location.
    install_tpm_log_table(1, 0xffff0000u, 0xfffffff0u, nullptr);
    EXPECT_FALSE(table_of(fw).has_value());
}

TEST_F(tpm_log_test, an_agile_last_event_beyond_the_size_limit_is_left_out)
{
    standin::firmware fw;
    standin::event_log log = agile_log();
    const uint32_t huge = TPM_LOG_SIZE_LIMIT;
    log.add(standin::tcg2_event(9, 6, BANKS, {}));
    // With no data, the event ends in its EventSize field, so the size sits in the last four bytes
    // of the log.
    const size_t size_at = log.bytes.size() - 4;
    const bytes size = le32(huge);
    std::copy(size.begin(), size.end(), log.bytes.begin() + size_at);
    install_tpm_log_table(2, log.location(), log.last_entry(), nullptr);
    ASSERT_TRUE(table_of(fw).has_value());
    // The events before the oversized one are kept; unlike the TCG 1.2 case above, the table is
    // still installed.
    EXPECT_EQ(table_of(fw)->size, log.starts.back());
}

TEST_F(tpm_log_test, an_event_must_end_within_its_room_and_is_read_no_further)
{
    const bytes spec = standin::header_event(BANKS);
    const bytes event = standin::tcg2_event(9, 6, BANKS, text_bytes("data"));
    // The event has 76 bytes: 12 of header, 22 and 34 for the digests, 4 for EventSize and 4 of
    // data. The rows cut it at 75, 72, 70, 35, 12 and 11, once within or behind each part.
    const uint32_t length = static_cast<uint32_t>(event.size());
    // Every row places the event so that its room ends at an unreadable page: reading one byte
    // past the room faults.
    struct row {
        const char* sentence;
        uint32_t room;
        uint32_t expected;
    } rows[] = {
        {"room for the whole event", length, length},
        {"one byte short of the data", length - 1, 0},
        {"room up to the EventSize field only", length - 4, 0},
        {"the EventSize field cut", length - 6, 0},
        {"the second digest's id cut", 12 + 2 + 20 + 1, 0},
        {"the digest count only", 12, 0},
        {"less than the header", 11, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sentence);
        // The region is as long as the room, so the event's missing end lies on the guard page and
        // reading it would crash the test instead of passing unnoticed.
        guarded_bytes region(r.room);
        std::memcpy(region.data(), event.data(), r.room);
        EXPECT_EQ(tcg2_event_size(region.data(), spec.data(), r.room), r.expected);
    }
}

TEST_F(tpm_log_test, a_header_event_must_hold_its_list_and_a_sane_number_of_algorithms)
{
    const bytes event = standin::tcg2_event(9, 6, BANKS, text_bytes("data"));
    struct row {
        const char* sentence;
        uint32_t algorithms_field;
        int event_size_change;
        bool valid;
    } rows[] = {
        {"as built", 2, 0, true},
        {"an EventSize that ends inside the list", 2, -(1 + 2), false},
        {"an EventSize that ends right after the list", 2, -1, true},
        {"numberOfAlgorithms above the limit", TPM_LOG_ALGORITHMS_LIMIT + 1, 0, false},
        {"numberOfAlgorithms 0xffffffff", 0xffffffffu, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sentence);
        bytes spec = standin::header_event(BANKS);
        const bytes count = le32(r.algorithms_field);
        std::copy(count.begin(), count.end(), spec.begin() + 56);
        // The header event's data ends one byte after its list of 8 bytes. Taking off 1 leaves the
        // list whole, taking off 3 cuts two bytes from it. A negative change works through
        // unsigned wrap-around.
        const bytes size =
            le32(static_cast<uint32_t>(read32(spec.data() + 28) + r.event_size_change));
        std::copy(size.begin(), size.end(), spec.begin() + 28);
        // The room of 4096 is more than the event needs, so a result of 0 can come only from the
        // header event.
        EXPECT_EQ(tcg2_event_size(event.data(), spec.data(), 4096),
                  r.valid ? event.size() : 0u);
    }
}

TEST_F(tpm_log_test, a_header_event_list_of_the_largest_sane_length_is_read)
{
    std::vector<digest_algorithm> banks;
    // The ids all differ, so the last digest is found only if the whole list is searched. The
    // digest sizes run through 0, 1 and 2, which makes a size looked up for the wrong id change
    // the total.
    for (uint16_t i = 0; i < TPM_LOG_ALGORITHMS_LIMIT; i++)
        banks.push_back({static_cast<uint16_t>(0x100 + i), static_cast<uint16_t>(i % 3)});
    const bytes spec = standin::header_event(banks);
    const bytes event = standin::tcg2_event(9, 6, banks, text_bytes("x"));
    EXPECT_EQ(tcg2_event_size(event.data(), spec.data(), 1 << 20), event.size());
}

TEST_F(tpm_log_test, the_final_events_walk_stops_at_an_event_that_would_wrap)
{
    standin::firmware fw;
    standin::event_log log = agile_log();
    bytes wrapping = standin::tcg2_event(5, 1, BANKS, {});
    // The event has 72 bytes before its data. 72 + 0xfffffff0 wraps to 56 in 32 bits, a size that
    // looks possible and would send the walk into the middle of the event.
    const bytes size = le32(0xfffffff0u);
    std::copy(size.begin(), size.end(), wrapping.end() - 4);
    const bytes table = standin::final_events_table(3, {FINAL_A, wrapping, FINAL_B});
    install_tpm_log_table(2, log.location(), log.last_entry(), table.data());
    ASSERT_TRUE(table_of(fw).has_value());
    EXPECT_EQ(table_of(fw)->final_bytes, A);
}

// ------------------------------------------------------------------------------------------
// Measurements.

/* The record of a descriptor entry, stated byte by byte. */
bytes expected_record(uint32_t size, uint32_t register_index, uint32_t id, const char* text,
                      uint32_t length)
{
    // Eight fixed fields take 26 bytes, so a text of 13 bytes makes a record of 39. The 14 is the
    // length of the header part: its own 4 bytes, the version's 2, the register's 4 and the type's
    // 4.
    return concat({le32(size), le32(14), {1, 0}, le32(register_index), le32(6), le32(id),
                   le32(length), bytes(text, text + length)});
}

// Written out as bytes rather than through expected_record(), so that a mistake in that helper
// cannot hide the same mistake in the code. The 13 counts the text with its NUL.
const bytes INITRD_RECORD = {
    39, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xec, 0x22, 0x3b, 0x8f, 13, 0, 0, 0,
    'Q', 'u', 'o', 'r', 'v', ' ', 'i', 'n', 'i', 't', 'r', 'd', 0};

struct measure_case {
    const char* sentence;
    uint32_t index;
    bool cc;
    bytes record;
};

void PrintTo(const measure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

const measure_case measure_cases[] = {
    {"index 0 through TCG2: the initial RAM disk's record", 0, false, INITRD_RECORD},
    {"index 1 through TCG2: the load options' record", 1, false,
     expected_record(52, 9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions", 26)},
    {"index 0 through CC: the measurement register that PCR 9 maps to", 0, true,
     expected_record(39, 10, 0x8f3b22ec, "Quorv initrd", 13)},
    {"index 1 through CC", 1, true,
     expected_record(52, 10, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions", 26)},
};

class measurement : public tpm_log_test, public ::testing::WithParamInterface<measure_case> {};

TEST_P(measurement, hashes_the_buffer_with_its_tagged_event)
{
    const measure_case& c = GetParam();
    standin::firmware fw;
    std::optional<standin::tcg2_protocol> tcg2;
    std::optional<standin::cc_protocol> cc;
    standin::measurement_protocol_core* protocol;
    if (c.cc)
        protocol = &cc.emplace(fw);
    else
        protocol = &tcg2.emplace(fw);
    const bytes data = {1, 2, 3, 4, 5, 6, 7};
    // Placed at an odd address, since a buffer to be measured need not be aligned.
    odd_placement buffer(data);

    EXPECT_EQ(measure_buffer_to_pcr(address_of(buffer.data()), 7, c.index), EFI_SUCCESS);

    ASSERT_EQ(protocol->measurements().size(), 1u);
    const standin::measurement_call& call = protocol->measurements()[0];
    EXPECT_EQ(call.flags, 0u);
    // The protocol must get the caller's own address and not that of a copy; the comparison with
    // the 64-bit value also shows that address_of() lost nothing.
    EXPECT_EQ(call.data_address, buffer.address());
    EXPECT_EQ(call.data_length, 7u);
    EXPECT_EQ(call.data, data);
    EXPECT_EQ(call.record, c.record);
    if (c.cc) {
        EXPECT_EQ(cc->mapped_pcrs(), std::vector<uint32_t>{9});
    }
    const auto pools = fw.calls_of(service::allocate_pool);
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiLoaderData));
    // The one allocation is for the record alone. It is temporary, so it uses EfiLoaderData and
    // has been freed by the time the call returns.
    EXPECT_EQ(pools[0].args[1], c.record.size());
    EXPECT_TRUE(fw.allocated_pools().empty());
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.unexpected_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(entries, measurement, ::testing::ValuesIn(measure_cases));

TEST_F(tpm_log_test, the_index_0_record_is_built_from_the_descriptor)
{
    // The same bytes as stated above, from the descriptor's own fields.
    const tagged_event_entry& e = tagged_event_descriptor[TAGGED_EVENT_INITRD];
    // 26 is the size of the fixed fields in front of the text. Comparing with the handwritten
    // bytes ties the descriptor's register, id and text to the record that must come out.
    EXPECT_EQ(expected_record(26 + e.description_length, e.pcr_index, e.tagged_event_id,
                              e.description, e.description_length),
              INITRD_RECORD);
    // The text takes 13 bytes of its field, and the 39 behind it up to byte 52 have to be zero.
    EXPECT_EQ(bytes(e.description + 13, e.description + 52), bytes(39, 0));
}

struct measure_failure_case {
    const char* sentence;
    bool tcg2;
    bool cc;
    efi_status map_failure;       // EFI_SUCCESS: none
    bool pool_failure;
    efi_status extend_failure;
    efi_status expected;
    const char* console;
    // How many times HashLogExtendEvent was reached. A failed allocation or a failed register
    // lookup must stop before it, which leaves 0.
    unsigned extends;
};

void PrintTo(const measure_failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// The status printed is the 32-bit value with the error bit on top, so EFI_OUT_OF_RESOURCES (9)
// appears as 0x80000009. In the last row the CC lookup is set to fail, so asking CC by mistake
// would show.
const measure_failure_case measure_failures[] = {
    {"neither protocol: EFI_UNSUPPORTED, silently", false, false, EFI_SUCCESS, false,
     EFI_SUCCESS, EFI_UNSUPPORTED, "", 0},
    {"TCG2, no pool for the record: its status, with the warning", true, false, EFI_SUCCESS,
     true, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
     "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n", 0},
    {"TCG2 HashLogExtendEvent fails: its status, with the warning", true, false, EFI_SUCCESS,
     false, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n", 1},
    {"CC MapPcrToMrIndex fails: its status, nothing allocated", false, true, EFI_INVALID_PARAMETER,
     false, EFI_SUCCESS, EFI_INVALID_PARAMETER,
     "EFI stub: WARNING: Failed to measure data for event 1: 0x80000002\r\n", 0},
    {"CC, no pool for the record", false, true, EFI_SUCCESS, true, EFI_SUCCESS,
     EFI_OUT_OF_RESOURCES, "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n",
     0},
    {"CC HashLogExtendEvent fails", false, true, EFI_SUCCESS, false, EFI_ACCESS_DENIED,
     EFI_ACCESS_DENIED, "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000f\r\n", 1},
    {"both protocols: TCG2 measures, CC is not asked", true, true, EFI_DEVICE_ERROR, false,
     EFI_SUCCESS, EFI_SUCCESS, "", 1},
};

class measurement_failure : public tpm_log_test,
                            public ::testing::WithParamInterface<measure_failure_case> {};

TEST_P(measurement_failure, returns_the_failing_status_and_keeps_nothing)
{
    const measure_failure_case& c = GetParam();
    standin::firmware fw;
    std::optional<standin::tcg2_protocol> tcg2;
    std::optional<standin::cc_protocol> cc;
    if (c.tcg2) {
        tcg2.emplace(fw);
        tcg2->fail_measurements(c.extend_failure);
    }
    if (c.cc) {
        cc.emplace(fw);
        cc->fail_map_pcr(c.map_failure);
        cc->fail_measurements(c.extend_failure);
    }
    // Fails all allocations rather than the first, so a second attempt to get memory could not
    // make the case succeed.
    if (c.pool_failure)
        fw.fail_every_call(service::allocate_pool, EFI_OUT_OF_RESOURCES);
    const bytes data = {9, 8, 7};

    EXPECT_EQ(measure_buffer_to_pcr(address_of(data.data()), 3, TAGGED_EVENT_LOAD_OPTIONS),
              c.expected);

    EXPECT_EQ(fw.console_text(), c.console);
    unsigned extends = (tcg2 ? tcg2->measurements().size() : 0);
    if (cc)
        extends += cc->measurements().size();
    EXPECT_EQ(extends, c.extends);
    if (c.tcg2 && c.cc) {
        EXPECT_TRUE(cc->mapped_pcrs().empty());
    }
    EXPECT_TRUE(fw.allocated_pools().empty());
    // The record is allocated just before the extend call and freed after it, whether that
    // succeeded or not. The number of frees thus equals the number of extends, 0 or 1.
    EXPECT_EQ(fw.calls(service::free_pool), c.extends);
    EXPECT_EQ(fw.invalid_frees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(rows, measurement_failure, ::testing::ValuesIn(measure_failures));

TEST_F(tpm_log_test, the_warning_is_level_4)
{
    standin::firmware fw;
    standin::tcg2_protocol tcg2(fw);
    tcg2.fail_measurements(EFI_DEVICE_ERROR);
    log_threshold = 4;
    const uint8_t data = 0;
    EXPECT_EQ(measure_buffer_to_pcr(address_of(&data), 1, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_text(), "");
    // The same call is made again with the threshold one higher. The single line in the console
    // then belongs to the second call, and the status is the same whether or not the warning is
    // shown.
    log_threshold = 5;
    EXPECT_EQ(measure_buffer_to_pcr(address_of(&data), 1, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");
}

// ------------------------------------------------------------------------------------------
// The load options are measured raw, before they are read.

TEST_F(tpm_log_test, the_raw_load_options_are_measured_with_index_1)
{
    standin::firmware fw;
    standin::tcg2_protocol tcg2(fw);
    // Everything LoadOptionsSize covers: past the line feed that ends the command line, the
    // NUL, and an odd last byte.
    bytes raw;
    // Each character becomes two bytes, low byte first. The 21 characters give 42 bytes, and the
    // three added below make 45, an odd length that no whole number of characters has.
    for (char16_t unit : std::u16string(u"root=/dev/vda\nignored")) {
        raw.push_back(static_cast<uint8_t>(unit));
        raw.push_back(static_cast<uint8_t>(unit >> 8));
    }
    raw.insert(raw.end(), {0, 0, 0x77});
    fw.set_load_options_bytes(raw);
    int32_t length = 0;
    char* line = load_options_to_command_line(fw.loaded_image(), &length);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "root=/dev/vda");
    ASSERT_EQ(tcg2.measurements().size(), 1u);
    // The command line stops at the line feed, but the measurement covers all 45 bytes, so a
    // change in the ignored part still changes what is measured.
    EXPECT_EQ(tcg2.measurements()[0].data, raw);
    // The firmware's own buffer is measured, not the converted line, which has other bytes and
    // another address.
    EXPECT_EQ(tcg2.measurements()[0].data_address,
              reinterpret_cast<uintptr_t>(fw.loaded_image()->LoadOptions));
    EXPECT_EQ(tcg2.measurements()[0].record,
              expected_record(52, 9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions", 26));
    EXPECT_EQ(fw.allocated_pools().size(), 1u);  // the line alone
}

TEST_F(tpm_log_test, load_options_of_size_0_are_not_measured)
{
    standin::firmware fw;
    standin::tcg2_protocol tcg2(fw);
    fw.set_load_options_bytes({});
    int32_t length = 0;
    // Empty options are not an error: the caller still gets a line, but there is nothing to hash
    // and the protocol is not called.
    ASSERT_NE(load_options_to_command_line(fw.loaded_image(), &length), nullptr);
    EXPECT_TRUE(tcg2.measurements().empty());
}

TEST_F(tpm_log_test, quiet_in_the_options_does_not_hide_the_measurement_warning)
{
    standin::firmware fw;
    standin::tcg2_protocol tcg2(fw);
    tcg2.fail_measurements(EFI_DEVICE_ERROR);
    fw.set_load_options(u"quiet");
    int32_t length = 0;
    char* line = load_options_to_command_line(fw.loaded_image(), &length);
    ASSERT_NE(line, nullptr);
    // The options are measured while they are converted, which is before "quiet" is parsed and
    // lowers the threshold to 4. Parsing first would hide the warning, which has level 4 itself.
    ASSERT_EQ(parse_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(log_threshold, 4);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
}

// ------------------------------------------------------------------------------------------
// On the road: the options are measured before the log is copied, so their event is inside it.

TEST_F(tpm_log_test, the_road_measures_the_options_then_copies_the_log)
{
    standin::firmware fw;
    standin::tcg2_protocol tcg2(fw);
    standin::event_log log = agile_log();
    tcg2.answer_event_log(2, {EFI_SUCCESS, log.location(), log.last_entry()});
    fw.set_load_options(u"console=ttyAMA0");

    const road::outcome o = road::run_firmware_entry(fw);

    EXPECT_TRUE(o.handed_over);
    // If the log were fetched first, the copy given to the kernel would lack the event for the
    // load options, and replaying it would not give the value in PCR 9.
    EXPECT_EQ(tcg2.call_order(), (std::vector<std::string>{"HashLogExtendEvent", "GetEventLog"}));
    ASSERT_EQ(tcg2.measurements().size(), 1u);
    // "console=ttyAMA0" has 15 characters and a NUL, 16 units of two bytes each: 32 bytes.
    EXPECT_EQ(tcg2.measurements()[0].data.size(), 2u * 16);  // the options with their NUL
    const std::optional<installed_table> table = table_of(fw);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->log, log.bytes);
}

}  // namespace
