// Helpers of the bridge's tests: frames as byte vectors, mbuf chains cut at
// chosen offsets, interface clients and protocol clients with a capturing
// callback, and searches of the bridge's message rings.
#ifndef TAVIX_KERNEL_BRIDGE_TESTS_KELVO_TEST_UTIL_H
#define TAVIX_KERNEL_BRIDGE_TESTS_KELVO_TEST_UTIL_H

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_fdb.h"

namespace tavix::kelvo_test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline void put16(Bytes &b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}

// Built with memcpy: g++ 12 at -O3 misreads inserts from small arrays.
inline Bytes eth(const Mac &dst, const Mac &src, uint16_t type) {
  Bytes b(12);
  memcpy(b.data(), dst.data(), 6);
  memcpy(b.data() + 6, src.data(), 6);
  put16(b, type);
  return b;
}

inline Bytes &vlan(Bytes &b, uint16_t tag, uint16_t inner) {
  put16(b, tag);
  put16(b, inner);
  return b;
}

// A 20-byte IPv4 header with its checksum, for proto from src to dst.
inline Bytes &ipv4(Bytes &b, uint8_t proto, uint32_t src, uint32_t dst, uint16_t total = 46) {
  Bytes h = {0x45, 0, (uint8_t)(total >> 8), (uint8_t)total, 0, 0, 0, 0, 64, proto, 0, 0};
  for (uint32_t a : {src, dst}) {
    for (int s = 24; s >= 0; s -= 8) {
      h.push_back((uint8_t)(a >> s));
    }
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < h.size(); i += 2) {
    sum += (uint32_t)(h[i] << 8 | h[i + 1]);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  h[10] = (uint8_t)(~sum >> 8);
  h[11] = (uint8_t)~sum;
  b.insert(b.end(), h.begin(), h.end());
  return b;
}

inline Bytes &pad(Bytes &b, size_t len) {
  if (b.size() < len) {
    b.resize(len, 0);
  }
  return b;
}

// Runs fn with the handle's mutex held, as the bridge's own callers of the
// table functions do (a NULL handle is passed through unlocked); fn's result.
template <typename Fn> auto with_lock(kelvo_handle_t *h, Fn fn) {
  kelvo_lock(h);
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    kelvo_unlock(h);
  } else {
    auto r = fn();
    kelvo_unlock(h);
    return r;
  }
}

// The client's direct next hop, read with the handle's mutex held.
inline int locked_find_dir_nh(kelvo_handle_t *h, int cid) {
  return with_lock(h, [&] { return kelvo_find_dir_nh(h, cid); });
}

// A chain of the bytes cut before each offset.
inline struct mbuf *chain(const Bytes &b, std::vector<size_t> cuts = {}, size_t leading = 0) {
  return kern_mbuf_build(b.data(), b.size(), cuts.data(), cuts.size(), leading);
}

inline Bytes bytes_of(const struct mbuf *m) {
  Bytes b(kern_mbuf_read(m, nullptr, 0));
  kern_mbuf_read(m, b.data(), b.size());
  return b;
}

// Frames a client was handed; the callback returns `result`.
struct Sink {
  std::vector<Bytes> frames;
  std::vector<void *> args;
  int result = 0;
};

inline int sink_cb(void *ctx, struct mbuf *m, void *arg) {
  auto *s = static_cast<Sink *>(ctx);
  s->frames.push_back(bytes_of(m));
  s->args.push_back(arg);
  m_freem(m);
  return s->result;
}

inline kelvo_client_info_t ifd_info(const char *name, uint16_t idx, uint32_t subtype,
                                    const Mac &mac, uint32_t mtu, Sink *sink, uint32_t flags = 0) {
  kelvo_client_info_t ci;
  memset(&ci, 0, sizeof(ci));
  ci.ci_type = KELVO_CLIENT_IFD;
  ci.ci_rcv_cb = sink_cb;
  ci.ci_ctx = sink;
  ci.ci_flags = flags;
  ci.ci_mtu = mtu;
  memcpy(ci.ci_name, name, strnlen(name, sizeof(ci.ci_name)));
  ci.ci_u.ifd.ifd_idx = idx;
  ci.ci_u.ifd.ifd_subtype = subtype;
  memcpy(ci.ci_u.ifd.ifd_mac, mac.data(), 6);
  return ci;
}

inline kelvo_client_info_t proto_info(const char *name, uint32_t dup_key, Sink *sink,
                                      uint32_t mtu = 1514) {
  kelvo_client_info_t ci;
  memset(&ci, 0, sizeof(ci));
  ci.ci_type = KELVO_CLIENT_PROTO;
  ci.ci_rcv_cb = sink_cb;
  ci.ci_ctx = sink;
  ci.ci_mtu = mtu;
  memcpy(ci.ci_name, name, strnlen(name, sizeof(ci.ci_name)));
  ci.ci_u.proto.proto_id = KELVO_PROTO_ID_VCP;
  ci.ci_u.proto.proto_dup_key = dup_key;
  return ci;
}

// Registers an interface client on a new interface of that name.
inline int add_ifd(kelvo_handle_t *h, const char *name, uint32_t subtype, const Mac &mac,
                   uint32_t mtu, Sink *sink, uint32_t flags = 0) {
  int idx = kern_ifnet_add(name, mac.data(), (int)mtu);
  if (idx < 0) {
    return -1;
  }
  kelvo_client_info_t ci = ifd_info(name, (uint16_t)idx, subtype, mac, mtu, sink, flags);
  return kelvo_register(h, &ci);
}

// The kernel and the modules halvor and kelvo depend on are present (the
// device-route module only when kalmet), and the ARM board's management port.
inline void provide_kernel(bool kalmet = true) {
  kern_module_provide("kernel", 1100512);
  kern_module_provide("netstack", 1);
  kern_module_provide("pvi_db", 1);
  if (kalmet) {
    kern_module_provide("kalmet", 1);
  }
  qkern_if_add("gmac0");
}

// The ARM board's boot-loader values (as kernel/boot/arm-board.env).
inline void arm_env() {
  const std::pair<const char *, const char *> env[] = {
      {"hw.board.macbase", "00:11:22:33:44:55"},
      {"hw.board.maccount", "0x40"},
      {"hw.board.reset", "8"},
      {"hw.board.serialno", "SN0001"},
      {"hw.board.name", "zelo7240-48t"},
      {"currdev", "disk1s1a"},
  };
  for (const auto &[k, v] : env) {
    kern_setenv(k, v);
  }
}

// Every text of a ring, oldest first.
inline std::vector<std::string> ring_texts(const kelvo_log_ring_t *r) {
  std::vector<std::string> out;
  if (r == nullptr) {
    return out;
  }
  uint32_t n = r->lr_wrapped ? r->lr_size : r->lr_next;
  uint32_t start = r->lr_wrapped ? r->lr_next : 0;
  for (uint32_t i = 0; i < n; i++) {
    const kelvo_log_entry_t &e = r->lr_entries[(start + i) % r->lr_size];
    out.emplace_back(e.le_text, e.le_len);
  }
  return out;
}

// Whether either ring holds the text.
inline bool recorded(const std::string &text) {
  for (const kelvo_log_ring_t *r : {kelvo_err_mod, kelvo_trace_mod}) {
    for (const std::string &t : ring_texts(r)) {
      if (t == text) {
        return true;
      }
    }
  }
  return false;
}

inline bool logged(const std::string &text) {
  return std::string(kern_log_text()).find(text) != std::string::npos;
}

// Failures a test collects: "ok" when none. With KELVO_TEST_VERBOSE set in
// the environment each failure also shows the last error-ring texts.
struct Checks {
  std::string failed;
  void operator()(bool ok, const std::string &what) {
    if (ok) {
      return;
    }
    failed.append(what).append("; ");
    if (getenv("KELVO_TEST_VERBOSE") != nullptr) {
      std::vector<std::string> t = ring_texts(kelvo_err_mod);
      for (size_t i = t.size() > 4 ? t.size() - 4 : 0; i < t.size(); i++) {
        failed.append("[").append(t[i]).append("]");
      }
    }
  }
  std::string result() const { return failed.empty() ? "ok" : failed; }
};

} // namespace tavix::kelvo_test

#endif
