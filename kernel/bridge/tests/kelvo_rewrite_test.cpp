// Bridge tests: the rewrites and encapsulations (ARP, MAC-in-MAC, the
// upgrade MAC rewrite, GRE).
#include "kelvo_suite.h"

namespace {

using namespace tavix::kelvo_test;

// ---- rewrites ----

Bytes arp_frame(int tag, uint16_t op) {
  // A tagged frame gets Ethernet type 0x8100 and carries the ARP type inside the VLAN tag instead,
  // so the ARP body starts 4 bytes later.
  Bytes f = eth(kBcast, kOther, tag >= 0 ? 0x8100 : 0x0806);
  if (tag >= 0) {
    vlan(f, (uint16_t)tag, 0x0806);
  }
  // This is the fixed ARP header for Ethernet and IPv4: hardware type 1, protocol 0x0800, address
  // lengths 6 and 4, then the opcode in network byte order. The cases use 1 for a request and 2
  // for a reply.
  const uint8_t body[8] = {0, 1, 8, 0, 6, 4, (uint8_t)(op >> 8), (uint8_t)op};
  f.insert(f.end(), body, body + 8);
  f.insert(f.end(), kOther.begin(), kOther.end()); // sender hardware address
  // Only the sender hardware address is filled in and everything after it is padding. The rewrite
  // is checked only at that address and at the Ethernet source.
  pad(f, 64);
  return f;
}

// The table shows that replies are rewritten whatever their tag, while requests are rewritten only
// on VLAN 4092. A rewrite puts kVcpMac into both the Ethernet source and the ARP sender hardware
// address.
TEST_F(Kelvo, ArpRewrite) {
  struct Case {
    const char *name;
    int tag;
    uint16_t op;
    bool rewritten;
  } cases[] = {
      {"request on 4092", 4092, 1, true}, {"request on 100", 100, 1, false},
      {"request untagged", -1, 1, false}, {"reply untagged", -1, 2, true},
      {"reply on 100", 100, 2, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      Bytes f = arp_frame(k.tag, k.op);
      Bytes want = f;
      // Worked offsets: an untagged ARP body starts at 14, a tagged one at 14 + 4 = 18. The sender
      // hardware address sits 8 bytes into the body, at 22 or 26.
      int arp = k.tag >= 0 ? 18 : 14;
      if (k.rewritten) {
        std::copy(kVcpMac.begin(), kVcpMac.end(), want.begin() + 6);
        std::copy(kVcpMac.begin(), kVcpMac.end(), want.begin() + arp + 8);
      }
      // The split points 5 and 20 spread the Ethernet header and the ARP body over several mbufs.
      // The rewrite must reach bytes that lie beyond the first mbuf.
      struct mbuf *m = chain(f, {5, 20});
      int r = kelvo_env_do_pkt_rewrite_if_required(0x0806, &m, kVcpMac.data());
      // The chain is freed only on a match. On a mismatch the lambda returns early, and the
      // child's output reports the result code.
      if (r != 0 || bytes_of(m) != want) {
        return "rewrite " + std::to_string(r);
      }
      m_freem(m);
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
  expect_ok([] {
    // Not ARP: untouched; ARP context on another frame: 22; short: lost, 12.
    Bytes ip = ip_frame(1), want = ip;
    struct mbuf *m = chain(ip);
    // The same IPv4 chain is passed twice. With context 0x0800 it comes back untouched. With
    // context 0x0806 the parsed type 800 disagrees, so the call returns kEINVAL and logs both
    // types in hex.
    if (kelvo_env_do_pkt_rewrite_if_required(0x0800, &m, kVcpMac.data()) != 0 ||
        bytes_of(m) != want ||
        kelvo_env_do_pkt_rewrite_if_required(0x0806, &m, kVcpMac.data()) != kEINVAL ||
        !logged("<3>kelvo_env_do_pkt_rewrite_if_required: ether type mismatch pkt 800 ctx 806\n")) {
      return std::string("mismatch");
    }
    m_freem(m);
    Bytes shortf = arp_frame(-1, 2);
    // Cut to 40 bytes, the frame is too short for the pull-up. The call then frees the chain
    // itself, sets m to nullptr and returns 12, so no m_freem follows.
    shortf.resize(40);
    m = chain(shortf);
    if (kelvo_env_do_pkt_rewrite_if_required(0x0806, &m, kVcpMac.data()) != 12 || m != nullptr ||
        !logged("<3>kelvo_env_do_pkt_rewrite_if_required: m_pullup failed\n")) {
      return std::string("short");
    }
    return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
  });
}

// The 14-byte header (destination kPeer, source kVcpMac, type 0x8852) goes into the first mbuf
// when it has at least 14 bytes of leading space. Otherwise a new mbuf is put in front.
TEST_F(Kelvo, MacInMacHeaderInPlaceAndInNewBuffer) {
  for (size_t leading : {size_t{0}, size_t{14}, size_t{32}}) {
    SCOPED_TRACE(leading);
    expect_ok([leading] {
      Bytes f = ip_frame(1);
      struct mbuf *m = chain(f, {30}, leading);
      struct mbuf *first = m;
      if (kelvo_env_add_mim_header(&m, kPeer.data(), kVcpMac.data()) != m || m == nullptr) {
        return std::string("prepend");
      }
      Bytes want = eth(kPeer, kVcpMac, 0x8852);
      want.insert(want.end(), f.begin(), f.end());
      // Worked cases for the two-mbuf chain from {30}: leading 0 gets a new head and 3 mbufs.
      // Leading 14 fits exactly and 32 has room to spare, so both keep first and stay at 2 mbufs.
      // The packet length must be 60 + 14 = 74 in every case.
      bool in_place = leading >= 14;
      if (bytes_of(m) != want || m->m_pkthdr.len != (int)want.size() || (m == first) != in_place ||
          kern_mbuf_count(m) != (in_place ? 2 : 3)) {
        return std::string("bytes");
      }
      m_freem(m);
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
  expect_ok([] {
    struct mbuf *m = chain(ip_frame(1));
    // Allocations fail only around the prepend. On failure the frame is freed and m is cleared,
    // the call returns nullptr and logs, and no mbuf is left in use.
    kern_malloc_fail_after(0);
    struct mbuf *r = kelvo_env_add_mim_header(&m, kPeer.data(), kVcpMac.data());
    kern_malloc_fail_after(-1);
    bool ok = r == nullptr && m == nullptr &&
              logged("<3>kelvo_env_add_mim_header: PREPEND failed\n") && mbufs_in_use() == 0;
    return std::string(ok ? "ok" : "lost frame kept");
  });
}

// The frame is sent to 128.0.0.17. When the rewrite applies, only its destination MAC changes, to
// fe:00:00:00:05:80, and the length stays the same.
TEST_F(Kelvo, UpgradeMacRewriteOnPorts7000And6157) {
  struct Case {
    uint16_t port;
    int hostio;
    bool rewritten;
  } cases[] = {{7000, 0, true}, {6157, 0, true}, {80, 0, false}, {80, 3, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.port);
    expect_ok([&] {
      qvt_re_slotid = 1;
      vm_index = 4;
      enable_vc_encap = 0;
      qkern_pelvo_ch_mac = 1;
      // Ports 7000 and 6157 are rewritten with hostio control at 0. Port 80 is rewritten only when
      // the control is 3.
      qvt_lc_pelvo_hostio_ctl = k.hostio;
      Bytes f = eth(kPeer, kOther, 0x0800);
      ipv4(f, 6, 0x0a000002, 0x80000011); // to 128.0.0.17, this RE
      // The two bytes right after the IPv4 header carry the port under test.
      put16(f, k.port);
      pad(f, 60);
      Bytes want = f;
      if (k.rewritten) {
        const uint8_t peer[6] = {0xfe, 0, 0, 0, 5, 0x80};
        std::copy(peer, peer + 6, want.begin());
      }
      kelvo_client_t in;
      memset(&in, 0, sizeof(in));
      struct mbuf *m = chain(f, {36});
      kelvo_pkt_ctx_t ctx;
      // The context must be built from the frame before the handler runs; the handler is called
      // with a null client here.
      kelvo_env_prepare_pkt_context(&m, &ctx, &in);
      if (kelvo_zev_vc_encap_hdlr(&m, &ctx, nullptr) != 0 || bytes_of(m) != want) {
        return std::string("rewrite");
      }
      m_freem(m);
      return std::string("ok");
    });
  }
}

std::string tcpdump_read(const Bytes &frame) {
  // TAVIX_ROOT, the fixture's temporary root, must be set; the capture file is written there.
  std::string path = std::string(getenv("TAVIX_ROOT")) + "/gre.pcap";
  std::ofstream pcap(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { pcap.write(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [&](uint16_t v) { pcap.write(reinterpret_cast<const char *>(&v), 2); };
  // This is the classic pcap file header: magic, version 2.4, zone and accuracy 0, snapshot length
  // 65535, link type 1 for Ethernet. Because the magic is written in host order, the reader can
  // tell the byte order from it.
  u32(0xa1b2c3d4); // pcap file header, host byte order, Ethernet
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(1);
  // A single record follows, stamped at 1 second, with the whole frame captured.
  u32(1); // record: time, captured and original length
  u32(0);
  u32((uint32_t)frame.size());
  u32((uint32_t)frame.size());
  pcap.write(reinterpret_cast<const char *>(frame.data()), (long)frame.size());
  pcap.close();
  // stderr is merged into the output, so tcpdump's complaints also end up in the returned text.
  FILE *p = popen(("tcpdump -r " + path + " -nn -v -e 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

TEST_F(Kelvo, GreEncapsulation) {
  Child c = in_child([] {
    qvt_re_slotid = 1;
    vm_index = 3;
    Bytes f = ip_frame(17, kPeer, 0x0a000001);
    kelvo_client_t phys;
    memset(&phys, 0, sizeof(phys));
    std::string out;
    // Leading space 0 and 64 must produce identical output, so the encapsulation must not depend
    // on room in front of the frame.
    for (size_t lead : {size_t{0}, size_t{64}}) {
      struct mbuf *m = chain(f, {20}, lead);
      kelvo_pkt_ctx_t ctx;
      kelvo_env_prepare_pkt_context(&m, &ctx, &phys);
      if (kelvo_zev_vc_encap_hdlr(&m, &ctx, &phys) != 0) {
        return std::string("encap failed");
      }
      Bytes got = bytes_of(m);
      m_freem(m);
      // Worked: 60-byte frame + 14 Ethernet + 20 IPv4 + 4 GRE = 98 bytes. Bytes 16 and 17, the
      // outer IPv4 total length, read 20 + 4 + 60 = 84.
      out += std::to_string(got.size()) + " " + std::to_string((got[16] << 8) | got[17]) + " " +
             std::to_string(got == python_gre(f, 3, 1)) + "|";
      if (lead == 0) {
        std::string dump = tcpdump_read(got);
        out += std::to_string(dump.find("bad cksum") == std::string::npos) +
               std::to_string(dump.find("GRE") != std::string::npos) +
               std::to_string(dump.find("128.0.0.63 > 128.0.0.17") != std::string::npos) + "|";
      }
    }
    // A frame to this RE's own address and a non-IP frame are left alone.
    struct mbuf *m = chain(ip_frame(17, kPeer, 0x80000011));
    kelvo_pkt_ctx_t ctx;
    kelvo_env_prepare_pkt_context(&m, &ctx, &phys);
    kelvo_zev_vc_encap_hdlr(&m, &ctx, &phys);
    // A read with a null buffer returns the chain length. The expected 60 shows that the frame was
    // not wrapped.
    out += std::to_string(kern_mbuf_read(m, nullptr, 0));
    m_freem(m);
    // Without memory the frame is gone and counted.
    m = chain(f);
    kelvo_env_prepare_pkt_context(&m, &ctx, &phys);
    kern_malloc_fail_after(0);
    // Without memory the handler returns 55, frees the frame and counts an output error.
    // kc_gre_encaps stays at 2, from the two earlier encapsulations.
    int r = kelvo_zev_vc_encap_hdlr(&m, &ctx, &phys);
    kern_malloc_fail_after(-1);
    // Appended piece by piece: g++ -O3 misreads literal + string (-Wrestrict).
    for (long v : {long(r), long(m == nullptr), long(phys.kc_out_errors), long(phys.kc_gre_encaps),
                   long(mbufs_in_use())})
      out.append(" ").append(std::to_string(v));
    return out;
  });
  // Expected output per part: lead 0 gives 98 84 1 and then 111 from tcpdump; lead 64 gives 98 84
  // 1; the own-address frame gives 60; the failure gives 55, then 1 for m cleared, then 1 error, 2
  // encapsulations and 0 mbufs in use.
  EXPECT_EQ(c.out, "98 84 1|111|98 84 1|60 55 1 1 2 0");
}

} // namespace
