// The random method from several threads and across fork: each thread draws
// from a DRBG of its own (own state, own reseed counter), no two threads and
// no forked child ever hand out the same bytes, and a thread's DRBG goes
// away with the thread. Built as its own program so that it also runs under
// ThreadSanitizer.
#include "crypto_test_util.h"

#include "hmac_drbg_impl.h"
#include "rand_hmac_drbg.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBytes = 32;

class RandThreadsTest : public tavix::portiqd_test::CryptoTest {
protected:
  void SetUp() override {
    CryptoTest::SetUp();
    forget_drbg();
  }
  void TearDown() override {
    if (RAND_get_rand_method() == &rand_hmac_drbg_meth)
      RAND_set_rand_method(nullptr);
    forget_drbg();
    CryptoTest::TearDown();
  }
  static void forget_drbg() {
    if (rand_hmac_drbg_meth.status() == 1)
      rand_hmac_drbg_meth.cleanup();
  }
};

// Output as a string (g++ 12 at -O3 warns falsely on ordering byte vectors).
std::string draw() {
  std::string out(kBytes, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), kBytes), 1);
  return out;
}

// What one thread saw: its output, its DRBG and that DRBG's reseed counter.
struct Seen {
  std::vector<std::string> out;
  const hmac_drbg_t *drbg = nullptr;
  uint32_t counter = 0;
};

// Two threads draw different numbers of times while a child is forked with
// both alive; then the child, the threads and the parent's main thread are
// compared. A request counts once on its own thread's DRBG only.
TEST_F(RandThreadsTest, ThreadsAndForkedChildNeverShareOutput) {
  ASSERT_EQ(rand_hmac_drbg_install(), 1);
  std::string first = draw();
  uint32_t main_counter = tavix::portiqd::rand_hmac_drbg_state()->hd_reseed_counter;
  EXPECT_EQ(main_counter, 2u); // reseeded before the first output, then one generation

  struct Case {
    int before_fork;
    int after_fork;
  } cases[] = {{3, 2}, {5, 4}};
  std::vector<Seen> seen(std::size(cases));
  // Phase 1: the threads have drawn; phase 2: the child has been forked.
  std::barrier sync(static_cast<std::ptrdiff_t>(std::size(cases) + 1));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(cases); t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < cases[t].before_fork; i++)
        seen[t].out.push_back(draw());
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      for (int i = 0; i < cases[t].after_fork; i++)
        seen[t].out.push_back(draw());
      seen[t].drbg = tavix::portiqd::rand_hmac_drbg_state();
      seen[t].counter = seen[t].drbg->hd_reseed_counter;
      sync.arrive_and_wait();
      // Held until the main thread has compared the states, so no DRBG is
      // freed and its memory reused meanwhile.
      sync.arrive_and_wait();
    });
  sync.arrive_and_wait();

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child has only this thread; it draws twice and reports its
    // output and its reseed counter.
    std::string out = draw();
    out.append(draw());
    uint32_t counter = tavix::portiqd::rand_hmac_drbg_state()->hd_reseed_counter;
    ssize_t n = write(fds[1], out.data(), out.size());
    n += write(fds[1], &counter, sizeof counter);
    _exit(n == 2 * kBytes + 4 ? 0 : 1);
  }
  close(fds[1]);
  sync.arrive_and_wait();
  std::string mine = draw();
  std::string child(2 * kBytes, '\0');
  uint32_t child_counter = 0;
  EXPECT_EQ(read(fds[0], child.data(), child.size()), 2 * kBytes);
  EXPECT_EQ(read(fds[0], &child_counter, sizeof child_counter), 4);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child reseeded before its first output, then generated twice.
  EXPECT_EQ(child_counter, 3u);

  sync.arrive_and_wait();
  std::set<std::string> all = {first, mine, child.substr(0, kBytes), child.substr(kBytes)};
  size_t total = 4;
  std::set<const hmac_drbg_t *> states = {tavix::portiqd::rand_hmac_drbg_state()};
  for (size_t t = 0; t < std::size(cases); t++) {
    SCOPED_TRACE(testing::Message() << "thread " << t);
    const Case &c = cases[t];
    // Reseeded before its first output (counter 1), one count per request.
    EXPECT_EQ(seen[t].counter, static_cast<uint32_t>(1 + c.before_fork + c.after_fork));
    states.insert(seen[t].drbg);
    all.insert(seen[t].out.begin(), seen[t].out.end());
    total += seen[t].out.size();
  }
  sync.arrive_and_wait();
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(states.size(), std::size(cases) + 1) << "a DRBG shared between threads";
  EXPECT_EQ(all.size(), total) << "the same output twice";
  // The main thread's counter counts its own two requests only.
  EXPECT_EQ(tavix::portiqd::rand_hmac_drbg_state()->hd_reseed_counter, main_counter + 1);
}

// A thread's DRBG goes when the thread ends: with no other DRBG in the
// process, the method reports none left.
TEST_F(RandThreadsTest, ThreadExitReleasesItsDrbg) {
  EXPECT_EQ(rand_hmac_drbg_meth.status(), 0);
  bool had = false;
  std::thread([&had] {
    EXPECT_EQ(rand_hmac_drbg_install(), 1);
    draw();
    had = tavix::portiqd::rand_hmac_drbg_state() != nullptr && rand_hmac_drbg_meth.status() == 1;
  }).join();
  EXPECT_TRUE(had);
  EXPECT_EQ(rand_hmac_drbg_meth.status(), 0);
  EXPECT_EQ(tavix::portiqd::rand_hmac_drbg_state(), nullptr);
}

} // namespace
