// The bump allocator behind every message's parameter pool.

#include <string.h>

#include "util.h"

char* pool_take(MemPool& pool, int n) {
    if (n < 0) return nullptr;
    if (!pool.p_org) {
        pool.p_org = std::make_unique<char[]>(kPoolSize);  // zero-filled
        pool.p_cur = pool.p_org.get();
        pool.l_all = kPoolSize;
        pool.l_rem = kPoolSize;
    }
    if (pool.l_rem < n) return nullptr;
    char* block = pool.p_cur;
    memset(block, 0, static_cast<size_t>(n));
    pool.p_cur += n;
    pool.l_rem -= n;
    return block;
}

int mp_create(MemPool** pool) {
    if (pool) *pool = std::make_unique<MemPool>().release();
    return 0;
}

char* mp_alloc(MemPool* pool, int n) {
    return pool ? pool_take(*pool, n) : nullptr;
}

int mp_free(MemPool* pool) {
    if (pool && pool->p_org) {
        pool->p_cur = pool->p_org.get();
        pool->l_rem = pool->l_all;
    }
    return 0;
}

int mp_destroy(MemPool* pool) {
    std::unique_ptr<MemPool> owned(pool);
    return 0;
}
