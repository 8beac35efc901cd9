// runtime/pool.h - a free list of records of one size: records given back
// are kept for the next take instead of going back to the heap, up to a
// bound beyond which they are freed.
//
// Records that are made and dropped by the thousand (a window created and
// destroyed over and over, an entry per request) would otherwise take the
// allocator's slow paths each time; the kept one is still in the cache. The
// bound keeps a burst from holding its peak for good.
//
// A pool belongs to one thread and has no lock. Records come from and go to
// the heap (malloc/free), so a record may also be freed with free() and a
// heap block of at least the pool's size may be given back. Under
// AddressSanitizer a kept record is poisoned past its first word (the
// pool's link): a use after giving it back is reported as with free().
#pragma once
#include <cstddef>
#include <cstdint>

struct RecordPool {
    size_t size;    // of each record, at least a pointer's
    uint32_t limit; // records kept at most
    uint32_t count; // records kept now
    void *kept;     // the first kept record; each holds the next in its first word
};

// A pool of records of size bytes that keeps at most limit of them.
constexpr RecordPool poolOf(size_t size, uint32_t limit)
{
    return RecordPool{size < sizeof(void *) ? sizeof(void *) : size, limit, 0, nullptr};
}

// A kept record, else one from the heap; its bytes are unspecified. NULL
// when out of memory (reported as memAlloc does).
void *poolTake(RecordPool *pool);
// poolTake with every byte zero.
void *poolTakeZeroed(RecordPool *pool);
// Keeps the record, or frees it when the pool holds its limit. NULL is fine.
void poolGive(RecordPool *pool, void *record);
// Frees every kept record (at reset and exit).
void poolDrain(RecordPool *pool);

// Marks the bytes of a record that an allocator of its own keeps unused
// (poisoned: AddressSanitizer reports an access) or hands out again. No-ops
// without AddressSanitizer.
void poolPoison(void *address, size_t size);
void poolUnpoison(void *address, size_t size);
