// Host throughput of the image's decompression path: unpack_xz_buffer with the boot heap,
// built from the same sources as the image (here for the 32-bit host).
//
//   host_unpack_bench PAYLOAD KERNEL RUNS [LIBLZMA]
//
// PAYLOAD is the XZ stream followed by its decompressed size as a little-endian word, as the
// image stores it; KERNEL is what it must decode to. After one untimed run, whose output is
// compared with KERNEL, RUNS runs are timed with the monotonic clock. Prints one line:
//   "runs=N out_bytes=B seconds=S1,S2,..."
// With LIBLZMA (the path of a 32-bit liblzma.so.5) the runs time that library's single-call
// decoder, lzma_stream_buffer_decode, on the same stream instead: a comparison at the same
// word size, in the same kind of process.

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot_constants.h"
#include "decompress.h"

namespace {

alignas(8) unsigned char heap_memory[BOOT_HEAP_SIZE];

bool read_file(const char* path, std::vector<unsigned char>& data)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    unsigned char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

void fail_decoding(const char* message)
{
    std::fprintf(stderr, "host_unpack_bench: %s\n", message);
    std::exit(1);
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One decompression with the heap set up as decompress_payload sets it. The heap must be
// whole again afterwards: the decoder releases every block it took.
void decode(const std::vector<unsigned char>& payload, std::vector<unsigned char>& out)
{
    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_memory));
    heap_end = heap_start + BOOT_HEAP_SIZE;
    unpack_xz_buffer(payload.data(), static_cast<uint32_t>(payload.size()), out.data(),
                     fail_decoding);
    if (live_allocations != 0 || heap_cursor != heap_start)
        fail_decoding("the boot heap was not given back");
}

// lzma_stream_buffer_decode as liblzma declares it (lzma_ret is an enum, LZMA_OK 0).
using stream_buffer_decode = int (*)(uint64_t* memlimit, uint32_t flags, const void* allocator,
                                     const uint8_t* in, size_t* in_pos, size_t in_size,
                                     uint8_t* out, size_t* out_pos, size_t out_size);
stream_buffer_decode liblzma_decode;

void decode_with_liblzma(const std::vector<unsigned char>& payload, std::vector<unsigned char>& out)
{
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0;
    size_t out_pos = 0;
    const int ret = liblzma_decode(&memlimit, 0, nullptr, payload.data(), &in_pos,
                                   payload.size() - 4, out.data(), &out_pos, out.size());
    if (ret != 0 || out_pos != out.size())
        fail_decoding("lzma_stream_buffer_decode failed");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: host_unpack_bench PAYLOAD KERNEL RUNS [LIBLZMA]\n");
        return 2;
    }
    void (*run)(const std::vector<unsigned char>&, std::vector<unsigned char>&) = decode;
    if (argc == 5) {
        void* library = dlopen(argv[4], RTLD_NOW | RTLD_LOCAL);
        void* symbol = library ? dlsym(library, "lzma_stream_buffer_decode") : nullptr;
        if (symbol == nullptr) {
            std::fprintf(stderr, "host_unpack_bench: %s\n", dlerror());
            return 2;
        }
        liblzma_decode = reinterpret_cast<stream_buffer_decode>(symbol);
        run = decode_with_liblzma;
    }
    std::vector<unsigned char> payload;
    std::vector<unsigned char> kernel;
    if (!read_file(argv[1], payload) || !read_file(argv[2], kernel)) {
        std::fprintf(stderr, "host_unpack_bench: cannot read the input files\n");
        return 2;
    }
    const int runs = std::atoi(argv[3]);
    if (runs < 1 || payload.size() < 4) {
        std::fprintf(stderr, "host_unpack_bench: need RUNS >= 1 and a payload\n");
        return 2;
    }

    // The decoder writes as many bytes as the size word says: the buffer must hold them.
    const unsigned char* word = payload.data() + payload.size() - 4;
    const uint32_t size_word = word[0] | (word[1] << 8) | (word[2] << 16)
                               | (static_cast<uint32_t>(word[3]) << 24);
    if (size_word != kernel.size()) {
        std::fprintf(stderr, "host_unpack_bench: the size word does not match the kernel\n");
        return 2;
    }
    std::vector<unsigned char> out(kernel.size());
    run(payload, out);
    if (std::memcmp(out.data(), kernel.data(), kernel.size()) != 0)
        fail_decoding("the output differs from the kernel");

    std::printf("runs=%d out_bytes=%zu seconds=", runs, out.size());
    for (int i = 0; i < runs; i++) {
        const double start = now();
        run(payload, out);
        const double elapsed = now() - start;
        std::printf("%s%.6f", i ? "," : "", elapsed);
    }
    std::printf("\n");
    return 0;
}
