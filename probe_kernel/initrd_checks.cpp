/*
 * The initial RAM disk as the kernel finds it: the 8-byte table {base, size} under its GUID,
 * and at base the disk. A disk that the tests seal begins with the magic "QRDK" (0x4b445251),
 * the disk's length and the CRC32 of every byte after those three words, all little-endian; the
 * tests may cut it into several files, and only their exact concatenation passes. Any other
 * disk is reported as raw, with the CRC32 of all its bytes for the test to compare.
 */
#include "initrd_checks.h"

#include "report_line.h"
#include "tree_walk.h"

namespace {

constexpr uint32_t DISK_MAGIC = 0x4b445251;
constexpr uint32_t DISK_HEADER = 12;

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

struct model_finder {
    const char *model;
    uint32_t length;

    void begin_node(const char *, int) {}
    bool end_node(int depth)
    {
        return depth == 1;  // the root closes
    }
    bool node_property(const char *name, const uint8_t *value, uint32_t size, int depth)
    {
        if (depth != 1 || !same_text(name, "model"))
            return false;
        model = reinterpret_cast<const char *>(value);
        length = size;
        return true;
    }
};

/* The root node's "model" property, or null. */
const char *root_model(const uint8_t *tree, uint32_t *length)
{
    model_finder finder = {nullptr, 0};
    walk_tree(tree, finder);
    if (finder.model != nullptr)
        *length = finder.length;
    return finder.model;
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
