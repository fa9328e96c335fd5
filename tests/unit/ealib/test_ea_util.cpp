// The bump allocator, the shared-memory helper and the connection base
// class.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "jxdr.h"
#include "net_conn.h"
#include "trovtest.h"
#include "util.h"

namespace {

// Reports whether the first n bytes are all zero; used to check that pool and segment memory is
// handed out zeroed.
bool AllZero(const char* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// The pool reserves its block only on first allocation. A request for all kPoolSize bytes leaves
// nothing for even one more byte, and mp_free resets the pool so the same block is handed out
// again, zeroed over the 0x5A pattern.
TEST(MemPool, WholeBlockThenNothingThenWholeBlockZeroedAgainAfterFree) {
    MemPool* pool = nullptr;
    ASSERT_EQ(0, mp_create(&pool));
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(nullptr, pool->p_org.get());  // nothing reserved before first use
    char* all = mp_alloc(pool, kPoolSize);
    ASSERT_NE(nullptr, all);
    EXPECT_TRUE(AllZero(all, kPoolSize));
    memset(all, 0x5A, kPoolSize);
    EXPECT_EQ(nullptr, mp_alloc(pool, 1));
    EXPECT_EQ(0, mp_free(pool));
    char* again = mp_alloc(pool, kPoolSize);
    EXPECT_EQ(all, again);
    EXPECT_TRUE(AllZero(again, kPoolSize));
    EXPECT_EQ(0, mp_destroy(pool));
}

// Allocations sit back to back with no alignment padding: 3 then 5 bytes leave kPoolSize - 8, and
// a zero-byte request returns the current position. A negative size or a null pool gives null.
TEST(MemPool, AllocationsFollowEachOtherUnaligned) {
    MemPool* pool = nullptr;
    mp_create(&pool);
    char* a = mp_alloc(pool, 3);
    char* b = mp_alloc(pool, 5);
    char* c = mp_alloc(pool, 0);
    EXPECT_EQ(a + 3, b);
    EXPECT_EQ(b + 5, c);
    EXPECT_EQ(kPoolSize - 8, pool->l_rem);
    EXPECT_EQ(nullptr, mp_alloc(pool, -1));
    EXPECT_EQ(nullptr, mp_alloc(nullptr, 1));
    mp_destroy(pool);
}

// A failing request uses no space, so after 1000 bytes exactly kPoolSize - 1000 remain and the
// next byte fails. jxdr_destroy returns 1 for a message and 0 for null.
TEST(MessagePool, BoundaryOfTheParameterPool) {
    JXDR* message = jxdr_create(nullptr);
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(nullptr, jxdr_param_alloc(message, kPoolSize + 1));
    char* first = jxdr_param_alloc(message, 1000);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, jxdr_param_alloc(message, kPoolSize - 1000 + 1));
    char* rest = jxdr_param_alloc(message, kPoolSize - 1000);
    ASSERT_NE(nullptr, rest);
    EXPECT_TRUE(AllZero(rest, kPoolSize - 1000));
    EXPECT_EQ(first + 1000, rest);
    EXPECT_EQ(nullptr, jxdr_param_alloc(message, 1));
    EXPECT_EQ(1, jxdr_destroy(message));
    EXPECT_EQ(0, jxdr_destroy(nullptr));
}

// Two openers of one name share memory and lock, and an access past the size returns -1 while the
// last byte at 4095 is allowed. Closing with the flag set removes both the segment and the
// semaphore, so a later open without create fails.
TEST(ShmDesc, SegmentIsSharedBetweenOpenersAndChecksItsBounds) {
    const std::string name = "/trovtest-ea-" + std::to_string(getpid());
    ShmDesc* owner = sd_open(name.c_str(), 4096, 1);
    ASSERT_NE(nullptr, owner);
    ShmDesc* other = sd_open(name.c_str(), 4096, 0);
    ASSERT_NE(nullptr, other);
    const char text[] = "job 7 running";
    EXPECT_EQ(0, sd_set(owner, 100, text, sizeof text));
    char back[sizeof text] = {};
    EXPECT_EQ(0, sd_get_excl(other, 100, back, sizeof back));
    EXPECT_STREQ(text, back);
    EXPECT_EQ(-1, sd_set(owner, 4090, text, sizeof text));  // runs past the end
    EXPECT_EQ(-1, sd_get_excl(other, 4096, back, 1));
    EXPECT_EQ(0, sd_get_excl(other, 4095, back, 1));
    // The semaphore is one lock for both.
    EXPECT_EQ(0, sd_enter_lock(owner));
    // While the owner holds the lock, trywait on the other descriptor fails; after release it
    // succeeds, and sem_post gives the count back.
    EXPECT_EQ(-1, sem_trywait(other->sem_fd));
    EXPECT_EQ(0, sd_leave_lock(owner));
    EXPECT_EQ(0, sem_trywait(other->sem_fd));
    sem_post(other->sem_fd);
    EXPECT_EQ(0, sd_close(other, 0));
    EXPECT_EQ(0, sd_close(owner, 1));
    EXPECT_FALSE(trovtest::Exists("/dev/shm" + name));
    EXPECT_FALSE(trovtest::Exists("/dev/shm/sem." + name.substr(1)));
    EXPECT_EQ(nullptr, sd_open(name.c_str(), 4096, 0));  // gone
    EXPECT_EQ(0, sd_close(nullptr, 1));
}

TEST(ShmDesc, NewSegmentIsZeroed) {
    const std::string name = "/trovtest-ea-zero-" + std::to_string(getpid());
    ShmDesc* first = sd_open(name.c_str(), 512, 1);
    ASSERT_NE(nullptr, first);
    memset(first->shm_ptr, 0xFF, 512);
    // Opening an existing segment again with the create flag zeroes it, as the first mapping
    // shows.
    ShmDesc* second = sd_open(name.c_str(), 512, 1);
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(AllZero(static_cast<char*>(first->shm_ptr), 512));
    sd_close(second, 0);
    sd_close(first, 1);
}

// Concrete subclass whose open and close do nothing; param exposes m_param for the checks.
class TestConn : public NetConn {
public:
    int open() override { return 0; }
    int close() override { return 0; }
    const _PARAM_& param() const { return m_param; }
};

// Auth types accumulate as bits: 1 then 4 gives 5, and key files add 2 for 7. A null username
// keeps the old one, the password is cut to 1023 characters, and null key paths or passphrase
// become empty strings. The timeout is stored in milliseconds but read back in seconds.
TEST(NetConn, CredentialsKeysAndTimeout) {
    TestConn conn;
    EXPECT_EQ(0, conn.param().auth_type);
    conn.set_auth(1, "backup", "pw");
    EXPECT_EQ(1, conn.param().auth_type);
    EXPECT_STREQ("backup", conn.param().username);
    EXPECT_STREQ("pw", conn.param().password);
    conn.set_auth(4, nullptr, std::string(2000, 'p').c_str());
    EXPECT_EQ(5, conn.param().auth_type);
    EXPECT_STREQ("backup", conn.param().username);  // kept when not given
    EXPECT_EQ(std::string(1023, 'p'), conn.param().password);
    conn.set_keyfile("/k.pub", "/k", nullptr);
    EXPECT_EQ(7, conn.param().auth_type);
    EXPECT_STREQ("/k.pub", conn.param().pubkey_path);
    EXPECT_STREQ("/k", conn.param().prikey_path);
    EXPECT_STREQ("", conn.param().prikey_passphrase);
    conn.set_keyfile(nullptr, nullptr, "phrase");
    EXPECT_STREQ("", conn.param().pubkey_path);
    EXPECT_STREQ("phrase", conn.param().prikey_passphrase);
    conn.set_timeout(30);
    EXPECT_EQ(30000, conn.param().timeout);
    EXPECT_EQ(30, conn.get_timeout());
}

}  // namespace
