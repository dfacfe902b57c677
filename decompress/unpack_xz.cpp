// One XZ stream, held wholly in memory, decoded in a single call into its final place.
//
// The input is the stream followed by its decompressed size as a little-endian word, as the
// image stores the payload. That word fixes out_size: the memory set aside for the kernel is
// exactly that many bytes, so the decoder may not write past it, and a stream that decodes to
// more (XZ_BUF_ERROR) or to fewer bytes is corrupt. The decoder stops at the stream's end and
// never reads the word.

#include "byte_reads.h"
#include "decompress.h"
#include "xz.h"

namespace {

constexpr uint32_t size_word_bytes = 4;

const char* message_for(xz_ret ret, bool output_complete)
{
    switch (ret) {
    case XZ_STREAM_END:
        return output_complete ? nullptr : payload_corrupt_message;
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return payload_corrupt_message;
    default:
        // XZ_OK, XZ_UNSUPPORTED_CHECK and XZ_MEMLIMIT_ERROR cannot come out of a single call
        // with this configuration; anything else is not a result at all.
        return "Bug in the XZ decompressor";
    }
}

} // namespace

extern "C" int unpack_xz_buffer(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                void (*error)(const char* message))
{
    xz_crc32_init();

    // Single-call mode: the output buffer is the dictionary, so only the decoder's own state
    // comes from the heap.
    xz_dec* s = xz_dec_init(XZ_SINGLE, 0);
    if (s == nullptr) {
        error("XZ decompressor ran out of memory");
        return -1;
    }

    // The size word follows the stream at any alignment.
    const uint32_t out_size =
        in_size >= size_word_bytes ? read_le32(in + in_size - size_word_bytes) : 0;
    xz_buf b;
    b.in = in;
    b.in_pos = 0;
    b.in_size = in_size;
    b.out = out;
    b.out_pos = 0;
    b.out_size = out_size;

    const xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);

    const char* message = message_for(ret, b.out_pos == out_size);
    if (message == nullptr)
        return 0;
    error(message);
    return -1;
}
