// The payload's decompressed-size word against the stream's own record of the size.
//
// The size word follows the stream and no CRC covers it, yet the start-up code places the
// kernel, and moves the image, by it. The stream's index records every block's uncompressed
// size under the index's own CRC32, and the stream footer (its CRC32 covering the backward
// size) says where the index starts. A size word that disagrees with the index is a damaged
// payload, found here before anything is moved or written.
//
// Runs from the load address before global_offset_table is fixed up and before the
// zero-initialised data are cleared: only the stack may be used, and no table (the decoder's
// CRC32 table is not filled yet), so the CRC32 is computed bit by bit over the few bytes of
// the footer and the index. Every value is held in 32 bits: a size of 4 GiB or more cannot be
// placed in this address space, so it cannot agree.

#include "byte_reads.h"
#include "decompress.h"

extern "C" const char payload_corrupt_message[] = "XZ-compressed data is corrupt";

namespace {

constexpr uint32_t stream_header_bytes = 12;
constexpr uint32_t stream_footer_bytes = 12;
constexpr uint32_t size_word_bytes = 4;
constexpr uint32_t crc_bytes = 4;
constexpr uint32_t footer_magic_offset = 10;
constexpr uint32_t backward_size_offset = 4;
constexpr uint32_t backward_size_field_bytes = 6; // backward size and stream flags
constexpr uint8_t index_indicator = 0x00;

// CRC-32 of the reflected polynomial 0xEDB88320, the XZ format's CRC32.
uint32_t crc32_bitwise(const uint8_t* p, uint32_t length)
{
    uint32_t crc = 0xffffffffu;
    for (uint32_t i = 0; i < length; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// One multibyte integer of the index at p[pos], pos < end: seven bits a byte, least
// significant first, the last byte with its top bit clear. A value that does not fit 32 bits,
// a number that runs past end, or one with a superfluous zero byte at its end is refused.
bool read_number(const uint8_t* p, uint32_t end, uint32_t& pos, uint32_t& value)
{
    value = 0;
    for (uint32_t i = 0; i < 5; i++) {
        if (pos >= end)
            return false;
        const uint32_t byte = p[pos++];
        const uint32_t bits = byte & 0x7f;
        if (i == 4 && bits > 0x0f)
            return false;
        value |= bits << (7 * i);
        if ((byte & 0x80) == 0)
            return i == 0 || byte != 0;
    }
    return false;
}

} // namespace

extern "C" int size_word_agrees_with_index(const uint8_t* payload, uint32_t in_size)
{
    // The smallest stream: header, an index of 8 bytes (indicator, count, padding, CRC32),
    // footer.
    if (in_size < stream_header_bytes + 8 + stream_footer_bytes + size_word_bytes)
        return 0;
    const uint32_t stream_size = in_size - size_word_bytes;
    const uint8_t* footer = payload + stream_size - stream_footer_bytes;
    if (footer[footer_magic_offset] != 'Y' || footer[footer_magic_offset + 1] != 'Z')
        return 0;
    if (crc32_bitwise(footer + backward_size_offset, backward_size_field_bytes)
        != read_le32(footer))
        return 0;

    // The index is (backward size + 1) * 4 bytes, its CRC32 included, right before the footer.
    const uint32_t room = stream_size - stream_header_bytes - stream_footer_bytes;
    const uint32_t stored = read_le32(footer + backward_size_offset);
    if (stored >= room / 4)
        return 0;
    const uint32_t index_size = (stored + 1) * 4;
    const uint8_t* index = footer - index_size;
    const uint32_t end = index_size - crc_bytes;
    if (crc32_bitwise(index, end) != read_le32(index + end))
        return 0;

    uint32_t pos = 0;
    if (index[pos++] != index_indicator)
        return 0;
    uint32_t records = 0;
    if (!read_number(index, end, pos, records))
        return 0;
    uint32_t total = 0;
    // Each record takes at least two bytes, so the walk ends within the index.
    for (uint32_t r = 0; r < records; r++) {
        uint32_t unpadded = 0;
        uint32_t uncompressed = 0;
        if (!read_number(index, end, pos, unpadded) || !read_number(index, end, pos, uncompressed))
            return 0;
        if (total + uncompressed < total)
            return 0;
        total += uncompressed;
    }
    while ((pos & 3) != 0) {
        if (pos >= end || index[pos++] != 0)
            return 0;
    }
    if (pos != end)
        return 0;
    return total == read_le32(payload + stream_size) ? 1 : 0;
}
