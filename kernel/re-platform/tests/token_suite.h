// What the forwarding-token tests share: the boot tunables, the fixture
// that initialises the allocator and holds the network lock its callers
// hold, the counter sysctls and their parsed form.
#ifndef TAVIX_KERNEL_RE_PLATFORM_TESTS_TOKEN_SUITE_H
#define TAVIX_KERNEL_RE_PLATFORM_TESTS_TOKEN_SUITE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <kern/lock.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <net/if_pfe.h>
#include <net/rnh.h>
#include <qkern/qnh.h>
#include <qkern/qrnh.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "iface_fixture.h"

namespace tavix::halvor_test {

inline constexpr int kENOMEM = 12, kEINVAL = 22;
inline constexpr int kL2 = LRVN_TOK_L2, kL3 = LRVN_TOK_L3, kBUM = LRVN_TOK_BUM;

struct Tunables {
  int l2 = 0, l3 = 0, bum = 0, glb = 0, pe = 0, glb_words = 0, pe_words = 0;
};

// The allocator's callers hold the network lock's write side, and its
// entry points assert it: a test holds it from start() to TearDown() and
// lets go around what takes the lock itself (sysctl handlers, the
// state machine's completions).
inline bool net_held = false;

struct NetUnheld {
  bool was = net_held;
  NetUnheld() {
    if (was) {
      net_qlock_rw_wunlock();
      net_held = false;
    }
  }
  ~NetUnheld() {
    if (was) {
      net_qlock_rw_wlock();
      net_held = true;
    }
  }
  NetUnheld(const NetUnheld &) = delete;
  NetUnheld &operator=(const NetUnheld &) = delete;
};

inline void net_release() {
  if (net_held) {
    net_qlock_rw_wunlock();
    net_held = false;
  }
}

// Sets the PE count (slots x PEs per slot) and the boot tunables, then
// initialises and takes the network lock; tears everything down again.
class HalvorTokens : public ::testing::Test {
protected:
  void start(int slots, int per_slot, const Tunables &t = {}) {
    qvt_router_max_fpc_slots = slots;
    qvt_router_max_pfe_per_fpc = per_slot;
    const std::pair<const char *, int> env[] = {
        {"net.lrvn_max_l2_token", t.l2},          {"net.lrvn_max_l3_token", t.l3},
        {"net.lrvn_max_bum_token", t.bum},        {"net.lrvn_max_global_token", t.glb},
        {"net.lrvn_max_local_token", t.pe},       {"net.lrvn_max_glb_tok_wrds", t.glb_words},
        {"net.lrvn_max_lcl_tok_wrds", t.pe_words}};
    for (const auto &[name, v] : env) {
      if (v != 0) {
        kern_setenv(name, std::to_string(v).c_str());
      }
      names_.push_back(name);
    }
    ASSERT_EQ(lrvn_tok_init(), 1);
    init_console_ = kern_console_text();
    kern_capture_clear();
    net_qlock_rw_wlock();
    net_held = true;
  }
  void TearDown() override {
    net_release();
    lrvn_tok_fini();
    qvt_chassis_replica = 0;
    for (const char *n : names_) {
      kern_unsetenv(n);
    }
  }
  std::vector<const char *> names_;
  std::string init_console_; // what initialisation printed
};

inline std::string sysctl_text(const char *name) {
  NetUnheld unheld;
  char buf[16384];
  size_t len = sizeof(buf), got = 0;
  if (kernel_sysctlbyname(nullptr, name, buf, &len, nullptr, 0, &got, 0) != 0 || got == 0) {
    return "<error>";
  }
  return std::string(buf, strnlen(buf, got));
}

inline int sysctl_int(const char *name) {
  NetUnheld unheld;
  return kernel_sysctl_int_or_zero(name);
}

// The counters the text reports, keyed by its line order.
struct Counts {
  int glb = 0, glb_words = 0;
  std::vector<int> pe, pe_words;
  int type_glb[3] = {0, 0, 0};
  std::vector<int> type_pe[2];
  bool operator==(const Counts &o) const {
    return glb == o.glb && glb_words == o.glb_words && pe == o.pe && pe_words == o.pe_words &&
           std::equal(type_glb, type_glb + 3, o.type_glb) && type_pe[0] == o.type_pe[0] &&
           type_pe[1] == o.type_pe[1];
  }
};

inline std::string render(const Counts &c) {
  std::ostringstream o;
  o << "\nCombined global token count: " << c.glb << "\n";
  o << "Combined global token words count: " << c.glb_words << "\n";
  o << "\nCombined local token count:\n";
  for (size_t i = 0; i < c.pe.size(); i++) {
    o << "PE id " << i << ", count " << c.pe[i] << "\n";
  }
  o << "Combined local token words count:\n";
  for (size_t i = 0; i < c.pe_words.size(); i++) {
    o << "PE id " << i << ", count " << c.pe_words[i] << "\n";
  }
  const char *names[] = {"L2", "L3", "BUM"};
  for (int t = 0; t < 3; t++) {
    o << "\nGlobal token count: Token type " << names[t] << ", count " << c.type_glb[t] << "\n";
    if (t < 2) {
      o << "Local token count: Token type " << names[t] << "\n";
      for (size_t i = 0; i < c.type_pe[t].size(); i++) {
        o << "PE id " << i << ", count " << c.type_pe[t][i] << "\n";
      }
    }
  }
  return o.str();
}

inline Counts parse_counts(const std::string &text, int pes) {
  Counts c;
  std::istringstream in(text);
  std::string line;
  std::vector<int> nums;
  while (std::getline(in, line)) {
    size_t p = line.rfind(' ');
    if (p != std::string::npos && p + 1 < line.size() && isdigit((unsigned char)line[p + 1])) {
      nums.push_back(std::stoi(line.substr(p + 1)));
    }
  }
  size_t k = 0;
  auto next = [&] { return k < nums.size() ? nums[k++] : -1; };
  c.glb = next();
  c.glb_words = next();
  for (auto *v : {&c.pe, &c.pe_words}) {
    for (int i = 0; i < pes; i++) {
      v->push_back(next());
    }
  }
  for (int t = 0; t < 3; t++) {
    c.type_glb[t] = next();
    for (int i = 0; t < 2 && i < pes; i++) {
      c.type_pe[t].push_back(next());
    }
  }
  return c;
}

} // namespace tavix::halvor_test

#endif
