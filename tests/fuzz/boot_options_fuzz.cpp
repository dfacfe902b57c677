// The option parser and its scanners over arbitrary text: parse_boot_options on the line, and
// scan_int_list and scan_size_with_suffix on the same bytes. Only the copy's pool block may come
// and go, and the scanners stay inside the text.
#include <cstring>
#include <string>

#include "firmware/boot_options.h"
#include "fuzz_support.h"
#include "tests/unit/support/firmware_road_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    road::reset_road_state();
    standin::firmware fw(4 * standin::MiB);
    // Exactly the bytes and a NUL, so that a read past the NUL is seen.
    std::vector<char> text(data, data + size);
    text.push_back(0);

    fuzz::expect(parse_boot_options(text.data()) == EFI_SUCCESS, "the parser failed");
    fuzz::expect(fw.allocated_pools().empty(), "the parser kept a pool block");
    fuzz::expect(fw.invalid_frees() == 0, "a free of something never allocated");
    fuzz::expect(std::memcmp(text.data(), data, size) == 0, "the parser wrote the caller's line");

    const char* end = nullptr;
    scan_size_with_suffix(text.data(), &end);
    fuzz::expect(end >= text.data() && end <= text.data() + strlen(text.data()),
                 "scan_size_with_suffix ended outside the text");
    // Room for 8 values; the count may say more (a range counts what it cannot store).
    int32_t values[16];
    std::memset(values, 0xa5, sizeof values);
    const char* stop = scan_int_list(text.data(), 9, values);
    fuzz::expect(stop >= text.data() && stop <= text.data() + strlen(text.data()),
                 "scan_int_list ended outside the text");
    for (int i = 9; i < 16; i++)
        fuzz::expect(values[i] == static_cast<int32_t>(0xa5a5a5a5),
                     "scan_int_list stored past its room");
    return 0;
}
