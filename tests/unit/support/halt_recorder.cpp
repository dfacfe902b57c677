#include "tests/unit/support/halt_recorder.h"

#include <cstdio>
#include <cstdlib>

#include "decompress.h"

namespace {
std::string recorded;
std::jmp_buf halt_target;
bool armed = false;
} // namespace

namespace halt_recorder {

const std::string& text() { return recorded; }
void reset() { recorded.clear(); }

std::jmp_buf* arm()
{
    armed = true;
    return &halt_target;
}

void disarm() { armed = false; }

} // namespace halt_recorder

extern "C" void char_output_write(const char* s)
{
    recorded += s;
}

extern "C" void idle_forever(void)
{
    if (!armed) {
        std::fprintf(stderr, "halted outside halt_recorder::halts: %s\n", recorded.c_str());
        std::abort();
    }
    armed = false;
    std::longjmp(halt_target, 1);
}
