// runtime/pool.cpp - free lists of records of one size.
#include "runtime/pool.h"

#include <cstdlib>
#include <cstring>

#include "runtime/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORT_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORT_POOL_POISON 1
#endif
#endif

#if defined(ORT_POOL_POISON)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define POOL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define POOL_POISON(address, size) ((void)(address), (void)(size))
#define POOL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

// The link word stays readable: the leak checker follows no pointer kept in
// poisoned bytes, and would take the kept records behind the first for lost.
void poisonKept(const RecordPool *pool, void *record)
{
    POOL_POISON(static_cast<char *>(record) + sizeof(void *), pool->size - sizeof(void *));
}

void *nextOf(void *record)
{
    void *next;
    memcpy(&next, record, sizeof next);
    return next;
}

} // namespace

void *poolTake(RecordPool *pool)
{
    void *record = pool->kept;
    if (!record)
        return memAlloc(pool->size);
    pool->kept = nextOf(record);
    pool->count--;
    POOL_UNPOISON(record, pool->size);
    return record;
}

void *poolTakeZeroed(RecordPool *pool)
{
    void *record = poolTake(pool);
    if (record)
        memset(record, 0, pool->size);
    return record;
}

void poolGive(RecordPool *pool, void *record)
{
    if (!record)
        return;
    if (pool->count >= pool->limit) {
        free(record);
        return;
    }
    memcpy(record, &pool->kept, sizeof pool->kept);
    poisonKept(pool, record);
    pool->kept = record;
    pool->count++;
}

void poolDrain(RecordPool *pool)
{
    while (void *record = pool->kept) {
        pool->kept = nextOf(record);
        POOL_UNPOISON(record, pool->size);
        free(record);
    }
    pool->count = 0;
}

void poolPoison(void *address, size_t size)
{
    POOL_POISON(address, size);
}

void poolUnpoison(void *address, size_t size)
{
    POOL_UNPOISON(address, size);
}
