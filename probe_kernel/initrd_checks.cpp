/*
 * The initial RAM disk as the kernel finds it: the 8-byte table {base, size} under its GUID,
 * and at base the disk. A disk that the tests seal begins with the magic "QRDK" (0x4b445251),
 * the disk's length and the CRC32 of every byte after those three words, all little-endian; the
 * tests may cut it into several files, and only their exact concatenation passes. Any other
 * disk is reported as raw, with the CRC32 of all its bytes for the test to compare.
 */
#include "initrd_checks.h"

#include "report_line.h"

namespace {

constexpr uint32_t DISK_MAGIC = 0x4b445251;
constexpr uint32_t DISK_HEADER = 12;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4;

uint32_t le32(uint32_t address)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(address);
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t crc32(const uint8_t *p, uint32_t length)
{
    uint32_t crc = 0xffffffffu;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

bool same_text(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* The root node's "model" property, or null. */
const char *root_model(const uint8_t *tree, uint32_t *length)
{
    const uint32_t structure = be32(tree + 8);
    const uint32_t strings = be32(tree + 12);
    const uint32_t structure_size = be32(tree + 36);
    uint32_t offset = structure;
    int depth = 0;
    while (offset + 4 <= structure + structure_size) {
        const uint32_t token = be32(tree + offset);
        offset += 4;
        if (token == FDT_BEGIN_NODE) {
            uint32_t name = 0;
            while (tree[offset + name])
                ++name;
            offset += (name + 1 + 3) & ~3u;
            ++depth;
        } else if (token == FDT_END_NODE) {
            if (--depth == 0)
                break;
        } else if (token == FDT_PROP) {
            const uint32_t size = be32(tree + offset);
            const char *name =
                reinterpret_cast<const char *>(tree + strings + be32(tree + offset + 4));
            const uint8_t *value = tree + offset + 8;
            offset += 8 + ((size + 3) & ~3u);
            if (depth == 1 && same_text(name, "model")) {
                *length = size;
                return reinterpret_cast<const char *>(value);
            }
        } else if (token != FDT_NOP) {
            break;
        }
    }
    return nullptr;
}

}  // namespace

using namespace report;

bool initrd_checks(uint32_t table, uint32_t disk_type, const uint8_t *tree)
{
    bool ok = true;
    line l;
    start(l);
    if (table == 0) {
        word(l, "fw_initrd", "none");
    } else {
        const uint32_t base = le32(table);
        const uint32_t size = le32(table + 4);
        const uint8_t *disk = reinterpret_cast<const uint8_t *>(base);
        const char *state = "raw";
        if (size >= DISK_HEADER && le32(base) == DISK_MAGIC) {
            const bool sealed = le32(base + 4) == size &&
                                crc32(disk + DISK_HEADER, size - DISK_HEADER) == le32(base + 8);
            state = sealed ? "ok" : "bad";
        }
        ok = state[0] != 'b';
        word(l, "fw_initrd", state);
        field(l, "fw_initrd_base", base);
        field(l, "fw_initrd_size", size);
        field(l, "fw_initrd_type", disk_type);
        field(l, "fw_initrd_crc", crc32(disk, size));
    }
    finish(l);

    start(l);
    uint32_t length = 0;
    const char *model = root_model(tree, &length);
    if (model == nullptr) {
        word(l, "fw_tree_model", "none");
    } else {
        put(l, " fw_tree_model=\"");
        for (uint32_t i = 0; i < length && model[i]; ++i)
            put_char(l, model[i] == '"' || model[i] == ' ' ? '_' : model[i]);
        put(l, "\"");
    }
    finish(l);
    return ok;
}
