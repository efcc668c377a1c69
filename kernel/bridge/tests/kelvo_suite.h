// What every part of the bridge tests shares: the Kelvo fixture (a
// temporary system root), the sample MACs, the child-process runner that
// expects "ok", and readers of the platform table and the rings. Each test
// runs in a child process of its own (kelvo keeps one kernel handle and its
// rings for the life of the kernel).
#ifndef TAVIX_KERNEL_BRIDGE_TESTS_KELVO_SUITE_H
#define TAVIX_KERNEL_BRIDGE_TESTS_KELVO_SUITE_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../platform/sysctl/sysctl_store.h"
#include "kern_child.h"
#include "temp_root.h"

#include <kern/mbuf.h>
#include <kern/module.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "kelvo.h"
#include "kelvo_test_util.h"

namespace tavix::kelvo_test {

using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

inline constexpr int kEINVAL = 22, kEOPNOTSUPP = 45;

inline const Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline const Mac kVbMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
inline const Mac kPhysMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
inline const Mac kVcpMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
inline const Mac kPeer = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
inline const Mac kOther = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

inline long mbufs_in_use() {
  return kern_malloc_inuse("mbuf");
}

class Kelvo : public tavix::testing::RootedTest {};

// Runs fn in a child and expects it to end normally with "ok".
inline void expect_ok(const std::function<std::string()> &fn) {
  Child c = in_child(fn);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

inline std::string table_snapshot() {
  size_t n = qpf_snapshot(nullptr, 0);
  std::string s(n + 1, '\0');
  qpf_snapshot(s.data(), s.size());
  s.resize(n);
  return s;
}

// Messages written to a ring, repeats included.
inline uint64_t ring_count(const kelvo_log_ring_t *r) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < r->lr_size; i++) {
    n += r->lr_entries[i].le_count;
  }
  return n;
}

// An IPv4 frame of protocol proto from kOther to dst, padded to 60 bytes.
inline Bytes ip_frame(uint8_t proto, const Mac &dst = kPeer, uint32_t ip_dst = 0x0a000001) {
  Bytes f = eth(dst, kOther, 0x0800);
  ipv4(f, proto, 0x0a000002, ip_dst);
  pad(f, 60);
  return f;
}

// The expected GRE encapsulation of a frame, built by python3 with the
// header checksum of RFC 1071.
inline Bytes python_gre(const Bytes &frame, int vm, int slot) {
  std::string hex;
  char b[3];
  for (uint8_t c : frame) {
    snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  std::string script =
      "import struct,sys\n"
      "f=bytes.fromhex('" +
      hex +
      "')\n"
      "vm,"
      "slot=" +
      std::to_string(vm) + "," + std::to_string(slot) +
      "\n"
      "ip=struct.pack('!BBHHHBBH4s4s',0x45,0,20+4+len(f),0,0,32,47,0,bytes([128,0,0,63]),"
      "bytes([128,0,0,16+slot]))\n"
      "s=sum(struct.unpack('!10H',ip))\n"
      "while s>>16: s=(s&0xffff)+(s>>16)\n"
      "ip=ip[:10]+struct.pack('!H',~s&0xffff)+ip[12:]\n"
      "out=bytes([0xfe,0,0,0,vm,0x80,2,0,0,0,0,0x10+slot])+b'\\x08\\x00'+ip+b'\\x00\\x00\\x65\\x58'"
      "+f\n"
      "sys.stdout.write(out.hex())\n";
  std::string path = std::string(getenv("TAVIX_ROOT")) + "/gre.py";
  std::ofstream(path) << script;
  FILE *p = popen(("python3 " + path).c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  Bytes r;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    r.push_back((uint8_t)std::stoi(out.substr(i, 2), nullptr, 16));
  }
  return r;
}

} // namespace tavix::kelvo_test

#endif
