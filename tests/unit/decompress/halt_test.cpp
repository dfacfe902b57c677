// The fatal stops: what reaches the character output before the idle loop.

#include <gtest/gtest.h>

#include <string>

#include "decompress.h"
#include "tests/unit/support/halt_recorder.h"

// The ARM run-time ABI names these as the hooks its division helpers call on a zero divisor. C
// linkage keeps the symbol names plain, so the table can call them directly.
extern "C" int __aeabi_idiv0(int);
extern "C" long long __aeabi_ldiv0(long long);

namespace {

struct halt_case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing; each carries its
    // arguments in its body.
    void (*stop)();
    const char* text;
};

const halt_case halt_cases[] = {
    {"halt_with_message", [] { halt_with_message("some reason"); },
     "\n\nsome reason\n\n -- System halted"},
    {"empty_message", [] { halt_with_message(""); }, "\n\n\n\n -- System halted"},
    {"report_division_by_zero", [] { report_division_by_zero(); },
     "\n\nAttempting division by 0!\n\n -- System halted"},
    {"int_division_hook", [] { __aeabi_idiv0(7); },
     "\n\nAttempting division by 0!\n\n -- System halted"},
    {"long_division_hook", [] { __aeabi_ldiv0(7); },
     "\n\nAttempting division by 0!\n\n -- System halted"},
    {"overflow_halt_ignores_its_arguments", [] { overflow_halt(3, 10, 20); },
     "\n\ndetected buffer overflow\n\n -- System halted"},
};

class Halt : public testing::TestWithParam<halt_case> {};

TEST_P(Halt, WritesTheMessageThenIdles)
{
    // text() is compared whole, so anything left from an earlier case has to go before the stop
    // runs.
    halt_recorder::reset();
    EXPECT_TRUE(halt_recorder::halts(GetParam().stop));
    EXPECT_EQ(halt_recorder::text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Stops, Halt, testing::ValuesIn(halt_cases),
                         [](const testing::TestParamInfo<halt_case>& info) { return info.param.name; });

} // namespace
