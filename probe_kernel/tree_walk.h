/*
 * A walk over the structure block of a flattened device tree whose header the caller has
 * checked. The visitor is told of every node that opens (its name and depth, the root's being
 * 1), every node that closes (its depth) and every property (its name, value, length and the
 * depth of its node); a close or a property may end the walk by returning true. The walk stops
 * at the end of the block, at the end token (9) and at any token it does not know.
 */
#ifndef PROBE_TREE_WALK_H
#define PROBE_TREE_WALK_H

#include <stdint.h>

#include "probe_reads.h"

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4;

template <typename Visitor>
void walk_tree(const uint8_t *tree, Visitor &visitor)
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
            const char *name = reinterpret_cast<const char *>(tree + offset);
            uint32_t length = 0;
            while (name[length])
                ++length;
            offset += (length + 1 + 3) & ~3u;
            ++depth;
            visitor.begin_node(name, depth);
        } else if (token == FDT_END_NODE) {
            if (visitor.end_node(depth))
                return;
            --depth;
        } else if (token == FDT_PROP) {
            const uint32_t length = be32(tree + offset);
            const char *name =
                reinterpret_cast<const char *>(tree + strings + be32(tree + offset + 4));
            const uint8_t *value = tree + offset + 8;
            offset += 8 + ((length + 3) & ~3u);
            if (visitor.node_property(name, value, length, depth))
                return;
        } else if (token != FDT_NOP) {
            return;
        }
    }
}

#endif
