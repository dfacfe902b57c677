// The processor check, the processor-mode record and its hand-off half.
#include <gtest/gtest.h>

#include "firmware/cpu_check.h"
#include "firmware/log.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

using road::cpu;
using standin::service;

struct mode_case {
    const char* sentence;
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    const char* message;
    // The value of whichever control register belongs to the mode: HSCTLR in HYP, SCTLR otherwise.
    uint32_t expected_control;
};

// GoogleTest finds this overload by argument type and uses it to name the parameter in its output;
// without it the struct would be shown as raw bytes.
void PrintTo(const mode_case& c, std::ostream* os)
{
    *os << c.sentence;
}

// After the first row the two registers hold opposite MMU states, so reading the wrong one changes
// both the message and the recorded value.
const mode_case mode_cases[] = {
    {"SVC with the MMU on names SVC and en, records SCTLR", road::CPSR_SVC, road::SCTLR_MMU_ON,
     road::HSCTLR_MMU_ON, "EFI stub: Entering in SVC mode with MMU enabled\n", road::SCTLR_MMU_ON},
    {"SVC with the MMU off names dis", road::CPSR_SVC, road::SCTLR_MMU_OFF, road::HSCTLR_MMU_ON,
     "EFI stub: Entering in SVC mode with MMU disabled\n", road::SCTLR_MMU_OFF},
    {"HYP with HSCTLR.M clear names HYP and dis, records HSCTLR", road::CPSR_HYP,
     road::SCTLR_MMU_ON, road::HSCTLR_MMU_OFF, "EFI stub: Entering in HYP mode with MMU disabled\n",
     road::HSCTLR_MMU_OFF},
    {"HYP with the HYP MMU on", road::CPSR_HYP, road::SCTLR_MMU_OFF, road::HSCTLR_MMU_ON,
     "EFI stub: Entering in HYP mode with MMU enabled\n", road::HSCTLR_MMU_ON},
    {"SYS mode is reported as SVC with SCTLR", road::CPSR_SYS, road::SCTLR_MMU_OFF,
     road::HSCTLR_MMU_ON, "EFI stub: Entering in SVC mode with MMU disabled\n",
     road::SCTLR_MMU_OFF},
};

class CpuEntryMode : public ::testing::TestWithParam<mode_case> {
protected:
    // The simulated processor registers live outside the test object and would otherwise carry
    // over from the previous case.
    void SetUp() override { road::reset_road_state(); }
};

TEST_P(CpuEntryMode, IsReportedAndRecorded)
{
    const mode_case& c = GetParam();
    standin::firmware fw;
    cpu().cpsr = c.cpsr;
    cpu().sctlr = c.sctlr;
    cpu().hsctlr = c.hsctlr;

    ASSERT_EQ(check_cpu_and_record_mode(), EFI_SUCCESS) << c.sentence;
    // The text from this helper has plain line feeds, without the carriage returns that the
    // console writer adds.
    EXPECT_EQ(road::console(fw), c.message) << c.sentence;
    // An ASSERT, because the lines below read through the pointer.
    ASSERT_NE(cpu_mode_record_pointer, nullptr);
    EXPECT_EQ(fw.configuration_table(cpu_mode_record_guid), cpu_mode_record_pointer);
    EXPECT_EQ(cpu_mode_record_pointer->entry_cpsr, c.cpsr) << c.sentence;
    EXPECT_EQ(cpu_mode_record_pointer->entry_control, c.expected_control) << c.sentence;
    // HSCTLR is not accessible from SVC mode on a real processor, so the mode has to be tested
    // before the register is read.
    EXPECT_EQ(cpu().hsctlr_reads_outside_hyp, 0u) << c.sentence;

    const auto pools = fw.allocated_pools();
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].address, cpu_mode_record_pointer);
    // Room for four values of four bytes: CPSR and control register at entry, and the same pair at
    // the hand-off.
    EXPECT_EQ(pools[0].size, 16u);
    EXPECT_EQ(pools[0].type, EfiLoaderData);
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuEntryMode, ::testing::ValuesIn(mode_cases));

struct lpae_case {
    uint32_t field;  // ID_MMFR0 bits 3:0
    bool accepted;
};

void PrintTo(const lpae_case& c, std::ostream* os)
{
    *os << "ID_MMFR0 field " << c.field;
}

// Acceptance is a closed range, 5 to 7. The rows at 4 and 8 test its two edges, so a plain "at
// least 5" would fail at 8 and 0xf.
const lpae_case lpae_cases[] = {
    {0, false}, {3, false}, {4, false}, {5, true}, {6, true}, {7, true}, {8, false}, {0xf, false},
};

class CpuLpaeField : public ::testing::TestWithParam<lpae_case> {
protected:
    void SetUp() override { road::reset_road_state(); }
};

TEST_P(CpuLpaeField, DecidesAndLeavesNoRecordWhenRejected)
{
    const lpae_case& c = GetParam();
    standin::firmware fw;
    // Only bits 3:0 count: the other fields are set to show that.
    cpu().id_mmfr0 = 0x10201100 | c.field;

    const efi_status status = check_cpu_and_record_mode();
    const std::string entry = "EFI stub: Entering in SVC mode with MMU enabled\n";
    if (c.accepted) {
        EXPECT_EQ(status, EFI_SUCCESS) << "field " << c.field;
        EXPECT_EQ(road::console(fw), entry);
        EXPECT_TRUE(road::has_configuration_table(fw, cpu_mode_record_guid));
        EXPECT_EQ(fw.allocated_pools().size(), 1u);
    } else {
        EXPECT_EQ(status, EFI_UNSUPPORTED) << "field " << c.field;
        // The entry message comes first even for a processor that is then rejected, so the mode is
        // reported before the LPAE decision.
        EXPECT_EQ(road::console(fw),
                  entry + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
        EXPECT_FALSE(road::has_configuration_table(fw, cpu_mode_record_guid));
        EXPECT_TRUE(fw.allocated_pools().empty());
        // A rejected processor has no record, so nothing may be passed to FreePool on this path.
        EXPECT_EQ(fw.invalid_frees(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuLpaeField, ::testing::ValuesIn(lpae_cases));

struct failure_case {
    const char* sentence;
    service failing;
    efi_status status;
    const char* error;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.sentence;
}

const failure_case failure_cases[] = {
    {"AllocatePool fails: its status, nothing to release", service::allocate_pool,
     EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: allocate_pool() failed\n"},
    {"InstallConfigurationTable fails: its status, the record freed",
     service::install_configuration_table, EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: install_configuration_table() failed\n"},
};

class CpuCheckFailure : public ::testing::TestWithParam<failure_case> {
protected:
    void SetUp() override { road::reset_road_state(); }
};

// Both failures must end in the same state, with no pool and no table, although they get there
// differently: in the first case nothing was allocated, in the second the record exists and has to
// be freed again.
TEST_P(CpuCheckFailure, ReturnsTheStatusAndLeavesNothing)
{
    const failure_case& c = GetParam();
    standin::firmware fw;
    fw.fail_call(c.failing, 1, c.status);

    EXPECT_EQ(check_cpu_and_record_mode(), c.status) << c.sentence;
    EXPECT_EQ(road::console(fw),
              std::string("EFI stub: Entering in SVC mode with MMU enabled\n") + c.error);
    EXPECT_TRUE(fw.allocated_pools().empty()) << c.sentence;
    EXPECT_FALSE(road::has_configuration_table(fw, cpu_mode_record_guid)) << c.sentence;
    // Catches a second free of the record, and a free of a pointer that was never allocated.
    EXPECT_EQ(fw.invalid_frees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuCheckFailure, ::testing::ValuesIn(failure_cases));

TEST(CpuCheck, QuietSuppressesTheEntryMessageButNotTheError)
{
    road::reset_road_state();
    standin::firmware fw;
    // Set after the reset and before the check. At 4 the information level is held back while
    // errors still print.
    log_threshold = 4;
    // 4 is the highest field value below the accepted range, which gives the test an error to look
    // for.
    cpu().id_mmfr0 = 4;
    EXPECT_EQ(check_cpu_and_record_mode(), EFI_UNSUPPORTED);
    EXPECT_EQ(road::console(fw),
              "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
}

TEST(CpuModeHandoff, IsReadAtTheHandoffNotCopiedFromTheEntry)
{
    road::reset_road_state();
    standin::firmware fw;
    cpu().cpsr = road::CPSR_SVC;
    cpu().sctlr = road::SCTLR_MMU_ON;
    ASSERT_EQ(check_cpu_and_record_mode(), EFI_SUCCESS);

    // Between the halves the firmware masked interrupts and turned its MMU off.
    cpu().cpsr = 0x600000d3;
    cpu().sctlr = road::SCTLR_MMU_OFF;
    // Taken after the check, so only calls made by the hand-off itself can change the count.
    const size_t calls = fw.call_log().size();
    record_cpu_mode_at_handoff();

    // The entry half must keep its old values: the hand-off fills its own two fields in the same
    // record and does not overwrite the first pair.
    EXPECT_EQ(cpu_mode_record_pointer->entry_cpsr, road::CPSR_SVC);
    EXPECT_EQ(cpu_mode_record_pointer->entry_control, road::SCTLR_MMU_ON);
    EXPECT_EQ(cpu_mode_record_pointer->handoff_cpsr, 0x600000d3u);
    EXPECT_EQ(cpu_mode_record_pointer->handoff_control, road::SCTLR_MMU_OFF);
    EXPECT_EQ(fw.call_log().size(), calls) << "the hand-off calls no firmware service";
}

TEST(CpuModeHandoff, InHypModeRecordsHsctlr)
{
    road::reset_road_state();
    standin::firmware fw;
    cpu().cpsr = road::CPSR_HYP;
    cpu().hsctlr = road::HSCTLR_MMU_ON;
    // The hand-off writes into the record that this call creates, so it has to succeed first;
    // ASSERT stops the test otherwise.
    ASSERT_EQ(check_cpu_and_record_mode(), EFI_SUCCESS);
    record_cpu_mode_at_handoff();
    EXPECT_EQ(cpu_mode_record_pointer->handoff_cpsr, road::CPSR_HYP);
    // The register is chosen again by the mode at the hand-off: in HYP this is HSCTLR, as at
    // entry.
    EXPECT_EQ(cpu_mode_record_pointer->handoff_control, road::HSCTLR_MMU_ON);
    EXPECT_EQ(cpu().hsctlr_reads_outside_hyp, 0u);
}

}  // namespace
