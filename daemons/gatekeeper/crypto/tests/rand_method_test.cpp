// The random method installed in libcrypto: RAND_bytes and RAND_priv_bytes
// come from the DRBG, seeded exactly as a scripted "/dev/urandom" dictates;
// a forked child reseeds; seed, add, cleanup and status; fatal failures.
#include "crypto_test_util.h"

#include "fips_mode.h"
#include "hmac_drbg_impl.h"
#include "rand_hmac_drbg.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class RandMethodTest : public tavix::portiqd_test::CryptoTest {
protected:
  void SetUp() override {
    CryptoTest::SetUp();
    forget_drbg();
    ERR_clear_error();
  }
  void TearDown() override {
    if (RAND_get_rand_method() == &rand_hmac_drbg_meth)
      RAND_set_rand_method(nullptr);
    forget_drbg();
    ERR_clear_error();
    CryptoTest::TearDown();
  }
  static void forget_drbg() {
    if (rand_hmac_drbg_meth.status() == 1)
      rand_hmac_drbg_meth.cleanup();
  }
  // A file of 64-byte blocks 'A', 'B', ...: the source hands out B, D, F, ...
  void script_urandom(int count) {
    std::string s;
    for (int i = 0; i < count; i++)
      s += std::string(DRBG_ENTROPY_BLOCK, static_cast<char>('A' + i));
    fake_urandom(s);
  }
  static Bytes block(char c) { return Bytes(DRBG_ENTROPY_BLOCK, static_cast<uint8_t>(c)); }
};

// The DRBG the method must be running: instantiated from entropy alone with
// SHA-256, then fed the listed reseeds.
struct Expected {
  hmac_drbg_t *d = nullptr;
  explicit Expected(const Bytes &entropy) {
    EXPECT_EQ(
        hmac_drbg_instantiate(&d, entropy.data(), entropy.size(), nullptr, 0, nullptr, 0, nullptr),
        0);
  }
  ~Expected() { hmac_drbg_uninstantiate(d); }
  void reseed(const Bytes &e, const Bytes &add = {}) {
    EXPECT_EQ(hmac_drbg_reseed(d, e.data(), e.size(), add.data(), add.size()), 0);
  }
  Bytes generate(size_t n) {
    Bytes out(n);
    EXPECT_EQ(hmac_drbg_generate(d, out.data(), n), 0);
    return out;
  }
};

Bytes rand_bytes(size_t n, bool priv = false) {
  Bytes out(n);
  int r = priv ? RAND_priv_bytes(out.data(), static_cast<int>(n))
               : RAND_bytes(out.data(), static_cast<int>(n));
  EXPECT_EQ(r, 1);
  return out;
}

TEST_F(RandMethodTest, FirstRandBytesInstantiatesReseedsThenGenerates) {
  script_urandom(10);
  EXPECT_EQ(rand_hmac_drbg_meth.status(), 0);
  ASSERT_EQ(rand_hmac_drbg_install(), 1);
  EXPECT_EQ(RAND_get_rand_method(), &rand_hmac_drbg_meth);
  EXPECT_EQ(rand_hmac_drbg_meth.status(), 1);

  Expected want(block('B')); // instantiated from the first block handed out
  want.reseed(block('D'));   // the first generation reseeds from the source
  EXPECT_EQ(rand_bytes(48), want.generate(48));
  EXPECT_EQ(tavix::portiqd::rand_hmac_drbg_state()->hd_reseed_counter, 2u);
  EXPECT_EQ(rand_bytes(100, true), want.generate(100)); // RAND_priv_bytes too
  Bytes empty;
  EXPECT_EQ(RAND_bytes(empty.data(), 0), 1); // an empty request is no failure
  EXPECT_EQ(rand_bytes(7), want.generate(7));
}

TEST_F(RandMethodTest, SeedAndAddReseedTheDrbg) {
  script_urandom(10);
  ASSERT_EQ(rand_hmac_drbg_install(), 1);
  Expected want(block('B'));

  const char seed[] = "caller's seed";
  RAND_seed(seed, sizeof seed);
  want.reseed(Bytes(seed, seed + sizeof seed));
  EXPECT_EQ(rand_bytes(32), want.generate(32));

  // add reseeds with fresh entropy (block D) and the caller's data.
  const char extra[] = "additional";
  RAND_add(extra, sizeof extra, 2.0);
  want.reseed(block('D'), Bytes(extra, extra + sizeof extra));
  EXPECT_EQ(rand_bytes(32), want.generate(32));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RandMethodTest, CleanupAndAddWithoutDrbgQueueErrors) {
  struct Case {
    const char *what;
    bool drbg;
    int status_after;
  } cases[] = {{"cleanup", false, 0}, {"add", false, 0}, {"cleanup", true, 0}, {"add", true, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << " drbg=" << c.drbg);
    forget_drbg();
    ERR_clear_error();
    if (c.drbg) {
      ASSERT_EQ(rand_hmac_drbg_get_method(), &rand_hmac_drbg_meth);
    }
    uint8_t data[4] = {1, 2, 3, 4};
    int r = 1;
    if (std::string(c.what) == "cleanup")
      rand_hmac_drbg_meth.cleanup();
    else
      r = rand_hmac_drbg_meth.add(data, sizeof data, 1.0);
    unsigned long e = ERR_get_error();
    if (c.drbg) {
      EXPECT_EQ(e, 0u);
      EXPECT_EQ(r, 1);
    } else {
      EXPECT_EQ(ERR_GET_LIB(e), ERR_LIB_RAND);
      EXPECT_EQ(ERR_GET_REASON(e), 100);
      EXPECT_EQ(r, std::string(c.what) == "add" ? 0 : 1);
    }
    EXPECT_EQ(rand_hmac_drbg_meth.status(), c.status_after);
  }
}

TEST_F(RandMethodTest, ForkedChildReseedsBeforeItsFirstOutput) {
  ASSERT_EQ(rand_hmac_drbg_install(), 1);
  rand_bytes(16);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Bytes out(32);
    RAND_bytes(out.data(), 32);
    uint32_t counter = tavix::portiqd::rand_hmac_drbg_state()->hd_reseed_counter;
    ssize_t n = write(fds[1], out.data(), out.size());
    n += write(fds[1], &counter, sizeof counter);
    _exit(n == 36 ? 0 : 1);
  }
  close(fds[1]);
  Bytes mine = rand_bytes(32);
  Bytes child(32);
  uint32_t child_counter = 0;
  EXPECT_EQ(read(fds[0], child.data(), 32), 32);
  EXPECT_EQ(read(fds[0], &child_counter, 4), 4);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without the reseed both would have produced the same bytes.
  EXPECT_NE(mine, child);
  EXPECT_EQ(child_counter, 2u); // reseeded to 1, then one generation
  EXPECT_EQ(tavix::portiqd::rand_hmac_drbg_state()->hd_reseed_counter, 3u);
}

TEST_F(RandMethodTest, ConcurrentCallersGetDistinctBytes) {
  ASSERT_EQ(rand_hmac_drbg_install(), 1);
  constexpr int kThreads = 4, kCalls = 200;
  std::vector<std::vector<Bytes>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kCalls; i++) {
        Bytes out(24);
        if (i % 50 == 0)
          RAND_add(&i, sizeof i, 0.0);
        RAND_bytes(out.data(), static_cast<int>(out.size()));
        got[t].push_back(out);
      }
    });
  for (auto &th : threads)
    th.join();
  // Compared as strings: g++ 12 at -O3 warns falsely on ordering byte vectors.
  std::set<std::string> all;
  for (const auto &per_thread : got)
    for (const auto &b : per_thread)
      all.emplace(b.begin(), b.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
}

// Failures the method cannot recover from end the process with the report
// the call gate records. Each case runs in a fresh process.
TEST_F(RandMethodTest, FatalFailuresReportThroughTheGate) {
  tavix::portiqd_test::use_fresh_process_death_tests();
  EXPECT_FIPS_ERROR(
      {
        set_optest();
        setenv("FIPS_KAT_FAIL_HMAC_DRBG_EI", "1", 1);
        rand_hmac_drbg_install();
      },
      2, "DRBG failed to instantiate");
  EXPECT_FIPS_ERROR(
      {
        set_optest();
        setenv("FIPS_KAT_FAIL_HMAC_DRBG_EIR", "1", 1);
        rand_hmac_drbg_install();
        rand_bytes(8);
      },
      2, "unable to read from DRBG");
  EXPECT_FIPS_ERROR(
      {
        set_optest();
        rand_hmac_drbg_install();
        setenv("FIPS_KAT_FAIL_HMAC_DRBG_EIR", "1", 1);
        RAND_seed("x", 1);
      },
      2, "DRBG failed to reseed itself");
  EXPECT_FIPS_ERROR(
      {
        unlink(root_.path("/dev/urandom").c_str());
        rand_hmac_drbg_install();
      },
      9, "Unable to read entropy for DRBG");
}

} // namespace
