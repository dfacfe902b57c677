// The stand-in's memory: the map, pages handed out by AllocatePages, and pool blocks.
#include "tests/firmware_standin/firmware_standin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

// Exclusive end of the search for AllocateAnyPages; pages above it are granted only through
// AllocateMaxAddress or AllocateAddress.
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint32_t ANY_TYPE = 0xffffffffu;
// Fills the part of each map entry beyond the descriptor structure, so code that steps by the
// structure's size instead of the reported stride reads junk, not zeros.
constexpr uint8_t DESCRIPTOR_PADDING = 0x5a;
constexpr uint8_t FRESH_POOL = 0xa5;  // pools are not zeroed: code must not rely on it
constexpr uint8_t FREED_POOL = 0xdd;

}  // namespace

bool firmware::valid_memory_type(uint32_t type)
{
    if (type >= 0x70000000u)
        return true;  // OEM and OS-loader types
    // Conventional memory means free memory here: a block allocated with that type would be found
    // free again by find_free_pages().
    return type < EfiMaxMemoryType && type != EfiConventionalMemory &&
           type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

void firmware::set_memory_map(const std::vector<memory_region>& regions)
{
    map_.clear();
    unsigned origin = 0;
    // The origin number ties later pieces to the region they were cut from. Neighbours listed
    // separately here get different numbers and are never joined, even with equal types.
    for (const memory_region& region : regions)
        map_.push_back({region, origin++});
    map_key_++;
}

std::vector<memory_region> firmware::memory_map() const
{
    std::vector<memory_region> regions;
    for (const region_entry& entry : map_)
        regions.push_back(entry.region);
    return regions;
}

std::vector<page_block> firmware::allocated_pages() const
{
    std::vector<page_block> blocks = page_blocks_;
    std::sort(blocks.begin(), blocks.end(),
              [](const page_block& a, const page_block& b) { return a.start < b.start; });
    return blocks;
}

std::vector<pool_block> firmware::allocated_pools() const
{
    return pools_;
}

// True when every byte of [start, end) lies in regions of the type (ANY_TYPE: of any type).
bool firmware::range_has_type(uint64_t start, uint64_t end, uint32_t type) const
{
    // Moves the cursor to the end of whichever region contains it and searches again from the
    // first entry, so the map need not be sorted. For [0x2000, 0x4000) over regions [0x1000,
    // 0x3000) and [0x3000, 0x5000), the cursor goes 0x2000, 0x3000, 0x5000 and the answer is true.
    // An empty range is true at once.
    uint64_t cursor = start;
    while (cursor < end) {
        bool advanced = false;
        for (const region_entry& entry : map_) {
            const memory_region& r = entry.region;
            if (r.start <= cursor && cursor < r.end() && (type == ANY_TYPE || r.type == type)) {
                cursor = r.end();
                advanced = true;
                break;
            }
        }
        if (!advanced)
            return false;
    }
    return true;
}

bool firmware::range_is_allocated(uint64_t start, uint64_t end) const
{
    // The same walk over the page blocks, so one free may cover several adjoining blocks or only
    // part of one.
    uint64_t cursor = start;
    while (cursor < end) {
        bool advanced = false;
        for (const page_block& block : page_blocks_) {
            uint64_t block_end = block.start + block.pages * EFI_PAGE_SIZE;
            if (block.start <= cursor && cursor < block_end) {
                cursor = block_end;
                advanced = true;
                break;
            }
        }
        if (!advanced)
            return false;
    }
    return true;
}

// Gives [start, end) the type, splitting the regions it cuts; the pieces stay where their
// region stood in the map, so the map's order is kept.
void firmware::set_range_type(uint64_t start, uint64_t end, uint32_t type)
{
    std::vector<region_entry> result;
    for (const region_entry& entry : map_) {
        const memory_region& r = entry.region;
        if (r.end() <= start || r.start >= end) {
            result.push_back(entry);
            continue;
        }
        // The overlap of region and range. Retyping [0x4000, 0x6000) inside a region [0, 0x10000)
        // yields pieces of 4, 2 and 10 pages, all with the region's attribute and origin. Parts of
        // the range outside every region are ignored.
        uint64_t cut_start = std::max(r.start, start);
        uint64_t cut_end = std::min(r.end(), end);
        if (r.start < cut_start)
            result.push_back({{r.type, r.start, (cut_start - r.start) / EFI_PAGE_SIZE, r.attribute},
                              entry.origin});
        result.push_back(
            {{type, cut_start, (cut_end - cut_start) / EFI_PAGE_SIZE, r.attribute}, entry.origin});
        if (cut_end < r.end())
            result.push_back(
                {{r.type, cut_end, (r.end() - cut_end) / EFI_PAGE_SIZE, r.attribute}, entry.origin});
    }
    map_ = result;
    merge_regions();
}

// Joins neighbours that were split from the same region and have the same type again.
void firmware::merge_regions()
{
    std::vector<region_entry> result;
    for (const region_entry& entry : map_) {
        if (!result.empty()) {
            region_entry& last = result.back();
            // All four conditions are needed: origin keeps apart regions that the test listed
            // separately, and the address check keeps apart pieces that do not touch. Two
            // adjoining allocations of one type can become one descriptor here, while page_blocks_
            // still lists both.
            if (last.origin == entry.origin && last.region.type == entry.region.type &&
                last.region.attribute == entry.region.attribute &&
                last.region.end() == entry.region.start) {
                last.region.pages += entry.region.pages;
                continue;
            }
        }
        result.push_back(entry);
    }
    map_ = result;
}

// The highest free run of pages that ends at or below limit_end, as firmwares allocate.
bool firmware::find_free_pages(uint64_t pages, uint64_t limit_end, uint64_t* start) const
{
    bool found = false;
    uint64_t best = 0;
    uint64_t bytes = pages * EFI_PAGE_SIZE;
    for (const region_entry& entry : map_) {
        const memory_region& r = entry.region;
        if (r.type != EfiConventionalMemory)
            continue;
        // Rounds down to a page boundary, since the limit may fall inside a page. For a region
        // [0x1000, 0x9000), a limit of 0x6800 and two pages, top is 0x6000 and the candidate
        // 0x4000.
        uint64_t top = std::min(r.end(), limit_end) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
        // The first test protects the unsigned subtraction when the limit lies below the region.
        // The run must fit in a single map entry; free neighbours are not combined.
        if (top < r.start || top - r.start < bytes)
            continue;
        uint64_t candidate = top - bytes;
        if (!found || candidate > best) {
            best = candidate;
            found = true;
        }
    }
    *start = best;
    return found;
}

// Arguments logged: type, memory type, pages, the address passed in.
efi_status firmware::allocate_pages(efi_allocate_type type, efi_memory_type memory_type,
                                    efi_uintn pages, efi_physical_address* memory)
{
    efi_status injected;
    if (begin_call(service::allocate_pages, &injected, type, memory_type, pages,
                   memory != nullptr ? *memory : 0))
        return injected;
    // Exits after this point go through answer(), so end_call() receives the same status as the
    // caller.
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (memory == nullptr || !valid_memory_type(memory_type) || pages == 0)
        return answer(EFI_INVALID_PARAMETER);
    uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
    uint64_t start = 0;
    switch (type) {
    case AllocateAnyPages:
        if (!find_free_pages(pages, FOUR_GIB, &start))
            return answer(EFI_OUT_OF_RESOURCES);
        break;
    case AllocateMaxAddress: {
        // The caller's address is the highest usable byte, while the search wants an exclusive
        // end: 0xffffffff becomes 0x100000000. The top value is kept as it is, because adding one
        // would wrap to zero and nothing would be found.
        uint64_t limit_end = *memory == ~0ull ? ~0ull : *memory + 1;
        if (!find_free_pages(pages, limit_end, &start))
            return answer(EFI_OUT_OF_RESOURCES);
        break;
    }
    case AllocateAddress:
        start = *memory;
        // The wrap test must precede the range check: an end below the start would make
        // range_has_type() return true without looking at the map.
        if ((start & (EFI_PAGE_SIZE - 1)) != 0 || start + bytes < start ||
            !range_has_type(start, start + bytes, EfiConventionalMemory))
            return answer(EFI_NOT_FOUND);
        break;
    default:
        return answer(EFI_INVALID_PARAMETER);
    }

    // The map, the block list and the key change together. free_pages() relies on the block list,
    // and a key read before this call no longer matches.
    set_range_type(start, start + bytes, memory_type);
    page_blocks_.push_back({start, pages, memory_type});
    map_key_++;
    *memory = start;
    // On success the granted address replaces the one passed in; a failed call keeps the caller's
    // value in the log.
    call_log_.back().args[3] = start;
    return answer(EFI_SUCCESS);
}

// Arguments logged: address, pages.
efi_status firmware::free_pages(efi_physical_address memory, efi_uintn pages)
{
    efi_status injected;
    if (begin_call(service::free_pages, &injected, memory, pages))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    uint64_t end = memory + static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
    if ((memory & (EFI_PAGE_SIZE - 1)) != 0 || pages == 0)
        return answer(EFI_INVALID_PARAMETER);
    // Checked over the whole range before anything changes, so a free that is only partly covered
    // by blocks releases nothing and counts as invalid.
    if (!range_is_allocated(memory, end)) {
        invalid_frees_++;
        return answer(EFI_NOT_FOUND);
    }

    std::vector<page_block> kept;
    for (const page_block& block : page_blocks_) {
        uint64_t block_end = block.start + block.pages * EFI_PAGE_SIZE;
        if (block_end <= memory || block.start >= end) {
            kept.push_back(block);
            continue;
        }
        // What lies outside the freed range stays allocated. Freeing two pages at 0x12000 from an
        // eight-page block at 0x10000 leaves two pages at 0x10000 and four at 0x14000.
        if (block.start < memory)
            kept.push_back({block.start, (memory - block.start) / EFI_PAGE_SIZE, block.type});
        if (end < block_end)
            kept.push_back({end, (block_end - end) / EFI_PAGE_SIZE, block.type});
    }
    page_blocks_ = kept;
    // Retyping also merges, so once all pieces of a region are free again it is back to one
    // descriptor.
    set_range_type(memory, end, EfiConventionalMemory);
    map_key_++;
    return answer(EFI_SUCCESS);
}

// Arguments logged: the size passed in, whether a buffer was given.
efi_status firmware::get_memory_map(efi_uintn* size, efi_memory_descriptor* map, efi_uintn* key,
                                    efi_uintn* descriptor_size, uint32_t* version)
{
    efi_status injected;
    if (begin_call(service::get_memory_map, &injected, size != nullptr ? *size : 0,
                   map != nullptr))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (size == nullptr)
        return answer(EFI_INVALID_PARAMETER);
    uint32_t stride = descriptor_size_;
    uint32_t needed = static_cast<uint32_t>(map_.size()) * stride;
    // Stride and version are written before the size check, so a probe that gets
    // EFI_BUFFER_TOO_SMALL still learns them; the key is written only on success.
    if (descriptor_size != nullptr)
        *descriptor_size = stride;
    if (version != nullptr)
        *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // Comes before the null check on map, so the usual probe with size 0 and no buffer is told the
    // size needed. With a stride of 48 and five regions that is 240 bytes. Allocating pages for
    // the buffer can split a region and raise the need.
    if (*size < needed) {
        *size = needed;
        return answer(EFI_BUFFER_TOO_SMALL);
    }
    if (map == nullptr)
        return answer(EFI_INVALID_PARAMETER);

    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    for (const region_entry& entry : map_) {
        std::memset(out, DESCRIPTOR_PADDING, stride);
        efi_memory_descriptor d{};
        d.Type = entry.region.type;
        d.PhysicalStart = entry.region.start;
        d.VirtualStart = 0;
        d.NumberOfPages = entry.region.pages;
        d.Attribute = entry.region.attribute;
        // Copies only the structure's bytes, leaving the padding after it; the stride must
        // therefore be at least sizeof(d).
        std::memcpy(out, &d, sizeof(d));
        out += stride;
    }
    *size = needed;
    if (key != nullptr)
        *key = map_key_;
    return answer(EFI_SUCCESS);
}

// Arguments logged: pool type, size, then the block's address.
efi_status firmware::allocate_pool(efi_memory_type type, efi_uintn size, void** buffer)
{
    efi_status injected;
    if (begin_call(service::allocate_pool, &injected, type, size))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    if (buffer == nullptr || !valid_memory_type(type))
        return answer(EFI_INVALID_PARAMETER);
    // No firmware hands out a pool larger than its memory (and the rounding below must not
    // wrap a size near 4 GiB to a small block).
    if (size > ram_size_)
        return answer(EFI_OUT_OF_RESOURCES);
    // Rounds up to a multiple of 8, so 13 becomes 16; a size of 0 stays 0 here and gets 8 bytes
    // below.
    size_t room = (static_cast<size_t>(size) + 7) & ~static_cast<size_t>(7);
    void* block = nullptr;
    if (posix_memalign(&block, 8, room == 0 ? 8 : room) != 0)
        return answer(EFI_OUT_OF_RESOURCES);
    std::memset(block, FRESH_POOL, room == 0 ? 8 : room);
    // Keeps the size asked for, not the rounded one. Pools come from the host's heap, so map_
    // itself does not change, only its key.
    pools_.push_back({block, size, type});
    map_key_++;
    *buffer = block;
    call_log_.back().args[2] = reinterpret_cast<uintptr_t>(block);
    return answer(EFI_SUCCESS);
}

// Arguments logged: the block's address.
void* firmware::firmware_pool(uint32_t size)
{
    // For blocks the firmware itself hands out: no service call is logged and the key stays. The
    // block joins pools_, so the image can release it through free_pool().
    void* block = nullptr;
    // Exactly the size asked, so that a sanitizer sees a read past the firmware's block.
    if (posix_memalign(&block, 8, size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    std::memset(block, FRESH_POOL, size);
    pools_.push_back({block, size, EfiBootServicesData});
    return block;
}

efi_status firmware::free_pool(void* buffer)
{
    efi_status injected;
    if (begin_call(service::free_pool, &injected, reinterpret_cast<uintptr_t>(buffer)))
        return injected;
    auto answer = [this](efi_status status) {
        end_call(status);
        return status;
    };

    // Only the exact start address of a live block matches. Null, a pointer into a block and a
    // second free are all counted as invalid.
    auto it = std::find_if(pools_.begin(), pools_.end(),
                           [buffer](const pool_block& b) { return b.address == buffer; });
    if (it == pools_.end()) {
        invalid_frees_++;
        return answer(EFI_INVALID_PARAMETER);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(it->address);
    // The contents are saved before the fill below destroys them, so what the image left in the
    // block can still be examined after the free.
    freed_pools_.push_back({it->address, it->type, std::vector<uint8_t>(bytes, bytes + it->size)});
    // Overwritten before release, and erased from the list last, because the iterator supplies
    // address and size until then.
    std::memset(it->address, FREED_POOL, it->size);
    std::free(it->address);
    pools_.erase(it);
    map_key_++;
    return answer(EFI_SUCCESS);
}

}  // namespace standin
