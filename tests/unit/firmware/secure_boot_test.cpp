// The Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT".
#include <gtest/gtest.h>

#include <optional>

#include "firmware/log.h"
#include "firmware/secure_boot.h"
#include "firmware/uefi/guids.h"
#include "tests/unit/support/firmware_road_fixture.h"

namespace {

using standin::service;

// The default attributes lack the non-volatile bit, so `stored_variable{{1}}` is volatile. That
// matters for MokSBStateRT, which is obeyed in that form but ignored when stored with NV.
struct stored_variable {
    std::vector<uint8_t> data;
    uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

struct secure_boot_case {
    const char* sentence;
    // An empty optional means that the variable does not exist, which differs from one that holds
    // 0: without SecureBoot the query ends after one read, with 0 it goes on to a second.
    std::optional<stored_variable> secure_boot;
    std::optional<stored_variable> setup_mode;
    std::optional<stored_variable> mok_state;
    efi_status secure_boot_read_failure;  // EFI_SUCCESS: none injected
    efi_status setup_mode_read_failure;
    secure_boot_state expected;
    const char* console;
    // Shows how far the query went. The order is SecureBoot, SetupMode, MokSBStateRT, and a read
    // that finds no variable still counts, hence 3 for a machine without MokSBStateRT.
    unsigned variable_reads;
};

void PrintTo(const secure_boot_case& c, std::ostream* os)
{
    *os << c.sentence;
}

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                        EFI_VARIABLE_RUNTIME_ACCESS;
// Ends in a bare "\n", unlike the texts compared with fw.console_text(), because the tests here
// compare it with road::console(fw).
const char* const ENABLED_LINE = "EFI stub: UEFI Secure Boot is enabled.\n";
const char* const ERROR_LINE = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

const secure_boot_case cases[] = {
    {"no SecureBoot variable: disabled, silently, nothing else read",
     std::nullopt, stored_variable{{0}}, stored_variable{{1}}, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_DISABLED, "", 1},
    {"SecureBoot 0: disabled, SetupMode read all the same",
     stored_variable{{0}}, stored_variable{{0}}, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_DISABLED, "", 2},
    {"SecureBoot 1 in setup mode: disabled",
     stored_variable{{1}}, stored_variable{{1}}, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_DISABLED, "", 2},
    {"SecureBoot 1 in user mode without MokSBStateRT: enabled",
     stored_variable{{1}}, stored_variable{{0}}, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"SecureBoot 1 without SetupMode: enabled",
     stored_variable{{1}}, std::nullopt, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"SecureBoot 1, SetupMode unreadable: counts as user mode",
     stored_variable{{1}}, stored_variable{{1}}, std::nullopt, EFI_SUCCESS, EFI_DEVICE_ERROR,
     SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"SecureBoot 2 counts as on",
     stored_variable{{2}}, stored_variable{{0}}, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"SetupMode 2 is not setup mode",
     stored_variable{{1}}, stored_variable{{2}}, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"volatile MokSBStateRT 1 switches it off",
     stored_variable{{1}}, stored_variable{{0}}, stored_variable{{1}}, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_DISABLED, "", 3},
    {"non-volatile MokSBStateRT 1 does not",
     stored_variable{{1}}, stored_variable{{0}}, stored_variable{{1}, NV}, EFI_SUCCESS,
     EFI_SUCCESS, SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"MokSBStateRT 0: enabled",
     stored_variable{{1}}, stored_variable{{0}}, stored_variable{{0}}, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"MokSBStateRT of two bytes fails to read: enabled",
     stored_variable{{1}}, stored_variable{{0}}, stored_variable{{1, 0}}, EFI_SUCCESS,
     EFI_SUCCESS, SECURE_BOOT_ENABLED, ENABLED_LINE, 3},
    {"SecureBoot of two bytes: undetermined, with the error line",
     stored_variable{{1, 0}}, stored_variable{{0}}, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
     SECURE_BOOT_UNDETERMINED, ERROR_LINE, 1},
    {"SecureBoot unreadable (device error): undetermined, with the error line",
     stored_variable{{1}}, stored_variable{{0}}, std::nullopt, EFI_DEVICE_ERROR, EFI_SUCCESS,
     SECURE_BOOT_UNDETERMINED, ERROR_LINE, 1},
};

class SecureBootState : public ::testing::TestWithParam<secure_boot_case> {
protected:
    // Runs before each parameterised case, so that shared state changed by an earlier test does
    // not decide whether a line is printed.
    void SetUp() override { road::reset_road_state(); }
};

TEST_P(SecureBootState, AnswersFromTheVariables)
{
    const secure_boot_case& c = GetParam();
    standin::firmware fw;
    if (c.secure_boot)
        fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes,
                        c.secure_boot->data);
    if (c.setup_mode)
        fw.put_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes,
                        c.setup_mode->data);
    if (c.mok_state)
        fw.put_variable(u"MokSBStateRT", mok_vendor_guid, c.mok_state->attributes,
                        c.mok_state->data);
    // Failures are chosen by call number, so these two blocks depend on the order of reads: 1 is
    // SecureBoot and 2 is SetupMode. If the query read them in another order, the wrong variable
    // would fail.
    if (c.secure_boot_read_failure != EFI_SUCCESS)
        fw.fail_call(service::get_variable, 1, c.secure_boot_read_failure);
    if (c.setup_mode_read_failure != EFI_SUCCESS)
        fw.fail_call(service::get_variable, 2, c.setup_mode_read_failure);

    EXPECT_EQ(query_secure_boot_state(), c.expected) << c.sentence;
    EXPECT_EQ(road::console(fw), c.console) << c.sentence;
    // Together with the state this tells apart rows that share a result: DISABLED comes after one
    // read without SecureBoot, after two in setup mode and after three through MokSBStateRT.
    EXPECT_EQ(fw.calls(service::get_variable), c.variable_reads) << c.sentence;
    // Every read asks for exactly one byte.
    for (const standin::call_record& call : fw.calls_of(service::get_variable))
        EXPECT_EQ(call.args[0], 1u) << c.sentence;
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureBootState, ::testing::ValuesIn(cases));

TEST(SecureBootState, ErrorLineIsNotSilencedByQuiet)
{
    // A plain TEST does not use the fixture of the same name, so its SetUp() is not run and the
    // reset has to be made by hand.
    road::reset_road_state();
    standin::firmware fw;
    // Two bytes do not fit the one-byte read, so the query fails without an injected error.
    fw.put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0, {1, 1});
    // Has to follow the reset. A threshold of 4, the value that "quiet" sets, hides warnings
    // (level 4) but lets errors (level 3) through.
    log_threshold = 4;
    EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNDETERMINED);
    EXPECT_EQ(road::console(fw), ERROR_LINE);
}

}  // namespace
