// choose_ram_start over well-formed trees built from the input, checked against a plain model
// of the rule: cell counts, memory nodes at any depth with "reg" or "quorv,usable-memory" of any
// length, device_type values near "memory", and a usable range in "/chosen".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>

#include "decompress.h"
#include "fuzz_support.h"
#include "libfdt.h"

namespace {

// The has_ flags are kept apart from the byte vectors because an absent property and a present one
// of zero length lead to different results.
struct node {
    int depth;  // 1: child of the root; 0: the root's own properties
    int type;   // 0 none, 1 "memory", 2 "memory\0x", 3 "memor", 4 "memory" unterminated
    bool has_usable, has_reg;
    std::vector<uint8_t> usable, reg;
};

struct spec {
    bool has_ac, has_sc;
    std::vector<uint8_t> ac_bytes, sc_bytes;
    bool has_chosen, has_range;
    std::vector<uint8_t> range;
    std::vector<node> nodes;
    uint32_t guess;
};

uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// An absent or too short property counts as 1, and bytes past the fourth are ignored: {0,0,0,2}
// gives 2, while {0,0,2} gives 1.
uint32_t count_of(bool has, const std::vector<uint8_t>& bytes)
{
    return has && bytes.size() >= 4 ? be32(bytes.data()) : 1;
}

uint64_t cells_value(const uint8_t* p, uint32_t count)
{
    return count == 2 ? (uint64_t{be32(p)} << 32) | be32(p + 4) : be32(p);
}

// The rule, read straight from the record of what the tree holds.
uint32_t model(const spec& s)
{
    const uint32_t ac = count_of(s.has_ac, s.ac_bytes), sc = count_of(s.has_sc, s.sc_bytes);
    // Past this point both counts are 1 or 2, so an entry is 8 to 16 bytes and the loop below
    // always advances.
    if (ac > 2 || sc > 2 || ac == 0 || sc == 0)
        return s.guess;
    const uint32_t n = 4 * (ac + sc);
    bool ranged = false;
    uint32_t range_base = 0;
    uint64_t range_end = 0;
    // A range too short for one whole entry is treated as if it were absent. Anything after the
    // first entry is ignored.
    if (s.has_chosen && s.has_range && s.range.size() >= n) {
        const uint64_t size = cells_value(s.range.data() + 4 * ac, sc);
        if (size == 0 || (ac == 2 && be32(s.range.data()) != 0))
            return s.guess;
        range_base = be32(s.range.data() + 4 * (ac - 1));
        // The sum is taken in 64 bits, so a base of 0xf8000000 with size 0x08000000 ends at
        // 0x100000000 and not at 0.
        range_end = range_base + size;
        ranged = true;
    }
    uint32_t best = 0xffffffff;
    for (const node& m : s.nodes) {
        if (m.type != 1 && m.type != 2)
            continue;
        // The usable list replaces "reg" even when it is empty; there is no falling back to "reg".
        const std::vector<uint8_t>* value = m.has_usable ? &m.usable : m.has_reg ? &m.reg : nullptr;
        if (value == nullptr)
            continue;
        // at never passes the value's size, so the unsigned subtraction cannot wrap. With n = 8, a
        // 20-byte value gives entries at 0 and 8, and the last 4 bytes are dropped.
        for (size_t at = 0; value->size() - at >= n; at += n) {
            const uint8_t* e = value->data() + at;
            const uint64_t size = cells_value(e + 4 * ac, sc);
            if (size == 0 || (ac == 2 && be32(e) != 0))
                continue;
            const uint32_t base = be32(e + 4 * (ac - 1));
            const uint64_t end = base + size;
            // With a range, the lowest start of an overlap wins, and a guess inside an entry gets
            // no preference. Without one, an entry that holds the guess settles the answer at
            // once.
            if (ranged) {
                const uint32_t lo = base > range_base ? base : range_base;
                const uint64_t hi = end < range_end ? end : range_end;
                if (lo < hi && lo < best)
                    best = lo;
            } else {
                if (base <= s.guess && s.guess < end)
                    return s.guess;
                if (base < best)
                    best = base;
            }
        }
    }
    // 0xffffffff means that no entry qualified. A base above 0xffe00000 would round up to 2^32,
    // which wraps to 0.
    if (best == 0xffffffff || best > 0xffe00000)
        return s.guess;
    // Rounds up to 2 MiB and leaves exact multiples alone: 0x200000 stays, 0x200001 becomes
    // 0x400000. A base of 0 wraps twice and stays 0.
    return ((best - 1) | 0x1fffff) + 1;
}

std::vector<uint8_t> value_bytes(FuzzedDataProvider& in)
{
    // Mostly whole entries of plausible numbers, sometimes ragged.
    std::vector<uint8_t> bytes;
    const size_t length = in.ConsumeIntegralInRange<size_t>(0, 40);
    for (size_t i = 0; i < length; i++)
        bytes.push_back(in.ConsumeIntegral<uint8_t>());
    return bytes;
}

void check(int result)
{
    if (result != 0)
        fuzz::wrong("libfdt refused to build the tree");
}

void property(void* fdt, const char* name, const std::vector<uint8_t>& value)
{
    // data() of an empty vector may be null, so a zero-length property is given a real address
    // instead.
    static const uint8_t none = 0;
    check(fdt_property(fdt, name, value.empty() ? &none : value.data(),
                       static_cast<int>(value.size())));
}

// The lengths make the cases: 7 includes the terminator, 9 covers the two strings "memory" and
// "x", and 5 and 6 cut the text before its terminator. The model accepts only types 1 and 2.
void write_type(void* fdt, int type)
{
    static const char memory[] = "memory";
    static const char listed[] = "memory\0x";
    switch (type) {
    case 1: check(fdt_property(fdt, "device_type", memory, 7)); break;
    case 2: check(fdt_property(fdt, "device_type", listed, 9)); break;
    case 3: check(fdt_property(fdt, "device_type", memory, 5)); break;
    case 4: check(fdt_property(fdt, "device_type", memory, 6)); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    spec s{};
    s.guess = in.ConsumeIntegral<uint32_t>() & 0xf8000000u;
    s.has_ac = in.ConsumeBool();
    s.ac_bytes = {0, 0, 0, in.ConsumeIntegralInRange<uint8_t>(0, 3)};
    // Resizing below four bytes turns the count into 1; growing appends zeros that do not change
    // it.
    if (in.ConsumeBool())
        s.ac_bytes.resize(in.ConsumeIntegralInRange<size_t>(0, 8));
    s.has_sc = in.ConsumeBool();
    s.sc_bytes = {0, 0, 0, in.ConsumeIntegralInRange<uint8_t>(0, 3)};
    s.has_chosen = in.ConsumeBool();
    s.has_range = in.ConsumeBool();
    s.range = value_bytes(in);
    const int count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < count; i++) {
        node m{};
        m.depth = in.ConsumeIntegralInRange<int>(1, 3);
        m.type = in.ConsumeIntegralInRange<int>(0, 4);
        m.has_usable = in.ConsumeBool() && in.ConsumeBool();
        m.has_reg = in.ConsumeIntegralInRange<int>(0, 3) != 0;
        m.usable = value_bytes(in);
        m.reg = value_bytes(in);
        s.nodes.push_back(m);
    }

    // 64-bit elements give the tree the 8-byte alignment its format requires.
    std::vector<uint64_t> buffer(8192);
    void* fdt = buffer.data();
    check(fdt_create(fdt, static_cast<int>(buffer.size() * 8)));
    check(fdt_finish_reservemap(fdt));
    check(fdt_begin_node(fdt, ""));
    // Properties of a node must be written before its subnodes, so the root's cell counts come
    // first.
    if (s.has_ac)
        property(fdt, "#address-cells", s.ac_bytes);
    if (s.has_sc)
        property(fdt, "#size-cells", s.sc_bytes);
    // Nodes nest: a node of depth d lies inside the last open node of depth d - 1.
    int open = 0;
    for (size_t i = 0; i < s.nodes.size(); i++) {
        node& m = s.nodes[i];
        // A node can be only one level deeper than the open one: a first node drawn with depth 3
        // becomes depth 1.
        if (m.depth > open + 1)
            m.depth = open + 1;
        // Closes the previous node and any ancestors down to the new node's parent. After depths 1
        // and 2, another node of depth 1 ends both.
        while (open >= m.depth) {
            check(fdt_end_node(fdt));
            open--;
        }
        check(fdt_begin_node(fdt, ("n" + std::to_string(i)).c_str()));
        open++;
        write_type(fdt, m.type);
        if (m.has_usable)
            property(fdt, "quorv,usable-memory", m.usable);
        if (m.has_reg)
            property(fdt, "reg", m.reg);
    }
    // Only the root stays open after this, which makes "chosen" its direct child.
    while (open-- > 0)
        check(fdt_end_node(fdt));
    if (s.has_chosen) {
        check(fdt_begin_node(fdt, "chosen"));
        if (s.has_range)
            property(fdt, "quorv,usable-memory-range", s.range);
        check(fdt_end_node(fdt));
    }
    check(fdt_end_node(fdt));
    check(fdt_finish(fdt));

    const uint32_t want = model(s);
    const uint32_t got = choose_ram_start(s.guess, fdt);
    if (got != want) {
        std::fprintf(stderr, "guess %08x: got %08x, the rule gives %08x\n", s.guess, got, want);
        fuzz::wrong("choose_ram_start differs from the rule");
    }
    return 0;
}
