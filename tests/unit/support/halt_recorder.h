// Stands in for the raw road's character output and idle loop in host tests: the text is kept,
// and the idle loop returns control to the test instead of spinning.
#pragma once

#include <csetjmp>
#include <string>

namespace halt_recorder {

// Everything written to the character output since the last reset().
const std::string& text();
void reset();

// Runs fn(); returns true when it reached the idle loop (a halt), false when it returned.
// fn must not own objects with destructors: the halt leaves its frames by longjmp.
template <typename Fn>
bool halts(Fn&& fn);

// Implementation detail of halts().
std::jmp_buf* arm();
void disarm();

template <typename Fn>
bool halts(Fn&& fn)
{
    std::jmp_buf* target = arm();
    if (setjmp(*target) != 0) {
        disarm();
        return true;
    }
    fn();
    disarm();
    return false;
}

} // namespace halt_recorder
