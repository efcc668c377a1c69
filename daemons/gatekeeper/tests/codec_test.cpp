// Message codec: every message against golden bytes written from the wire
// layout by hand, round trips, partial rooms, and decoders fed short, long,
// truncated and random frames with every allocation accounted for.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "idr_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes and skips spaces; `hi` holds the pending high nibble, or -1
// when none is pending. For example "0a b1" gives {0x0a, 0xb1}. An odd last digit is dropped
// because it never gets a partner.
Bytes hex(const char *s) {
  Bytes out;
  int hi = -1;
  for (; *s; s++) {
    if (*s == ' ')
      continue;
    // Digits map directly. Letters are lower-cased by OR-ing 0x20, so 'A' and 'a' both give 10. No
    // other character is checked, so every string passed here holds only hex digits and spaces.
    int v = *s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // Example: "a5" first sets hi = 10, then v = 5 pushes 0xa5 and clears hi.
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Allocator that records every live block, fails on request and catches
// releases of blocks it never gave out.
struct Tracker {
  // Maps each outstanding block to its requested size. Tests read the decoded record's size with
  // live.at(body), and check live.empty() to prove every block was handed back.
  std::map<void *, size_t> live;
  // Counts every call, the failing one included, so a probe decode tells how many allocations a
  // frame needs.
  int allocs = 0;
  // Compared with the count before it is incremented, so 0 fails the very first call and -1 never
  // matches.
  int fail_at = -1; // 0-based allocation that returns NULL
  // Set when release receives a pointer that is not in `live`, such as a second release of the
  // same block.
  bool bad_release = false;

  // Has the decoders' allocator callback shape; `arg` carries the Tracker that the decode call was
  // given.
  static void *alloc(size_t n, void *arg) {
    auto *t = static_cast<Tracker *>(arg);
    // Post-increment: the refused call still advances `allocs`, so later calls are numbered as if
    // it had succeeded.
    if (t->allocs++ == t->fail_at)
      return nullptr;
    // A zero-byte request still gets a distinct block, so it can serve as its own key in `live`.
    void *p = std::malloc(n ? n : 1);
    std::memset(p, 0xA5, n); // decoders must not rely on zeroed memory
    t->live[p] = n;
    return p;
  }
  // Frees only blocks this Tracker handed out. Any other pointer is flagged and left alone, so a
  // wrong release shows up as a test failure rather than a heap fault.
  static void release(void *p, void *arg) {
    auto *t = static_cast<Tracker *>(arg);
    // erase returns how many entries it removed; 0 means the block was never given out or was
    // already released.
    if (!t->live.erase(p)) {
      t->bad_release = true;
      return;
    }
    std::free(p);
  }
};

// Body offsets, as the catalogue gives them; `rep` repeats the bytes.
struct Patch {
  // Offset within the body; golden_frame adds the 12 header bytes to get the frame offset.
  uint32_t off;
  // Expected bytes, in the form hex() reads.
  const char *hex;
  // For example {196, "5a", 60} writes 60 copies of 0x5a, from body offset 196 onward.
  int rep = 1;
};

using Encoder = uint32_t (*)(const void *, uint8_t *, uint32_t);

// One message kind: how to fill a record, and the bytes its frame must contain. Every body byte
// not named by a patch or the base must be zero.
struct Case {
  const char *name;
  // Chooses the udra or the dot1x family of frame encoder, decoder and free function; the type
  // numbers of the two families overlap.
  bool udra;
  // The third header word of the frame.
  uint32_t type;
  // golden_frame sizes the frame as 12 header bytes plus this.
  uint32_t body_len; // from the catalogue
  // Writes members into a zeroed record whose base is already set.
  std::function<void(void *)> fill;
  std::vector<Patch> patches;
  // Called on the record alone; it must write exactly the body, without the header.
  Encoder encode; // the per-message encoder
};

// The captureless lambda converts to the plain Encoder pointer and casts the untyped record to the
// encoder's own type.
#define ENC(fn, T)                                                                                 \
  [](const void *r, uint8_t *o, uint32_t n) { return fn(static_cast<const T *>(r), o, n); }

// Every record starts with these three words. golden_frame expects them at body offset 0, most
// significant byte first.
void set_base(void *rec) {
  idr_msg_base_t b{0x01020304, 0x05060708, 0x090A0B0C};
  std::memcpy(rec, &b, sizeof b);
}

// Views the record bytes as the message type T.
template <typename T> T &as(void *p) {
  return *static_cast<T *>(p);
}

// Shared entry whose encoding is 16 bytes: 6 address bytes, 2 zero bytes, a 32-bit word, a 16-bit
// word and 2 zero bytes. A record holding it at 12 therefore has its next member at 28.
const idr_mac_entry_t kEntry{{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5}, 0x10203040, 0x5060};
constexpr const char *kEntryHex = "a0a1a2a3a4a5 0000 10203040 5060 0000";

// Writes six rising bytes; first = 0x0a gives 0a0b0c0d0e0f.
void put_mac(uint8_t *m, uint8_t first) {
  for (int i = 0; i < 6; i++)
    m[i] = uint8_t(first + i);
}

// Built once, on the first call, into a function-local static and then shared by reference. Order
// matters: other tests index into it, and cases()[1] must be login.
const std::vector<Case> &cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> v;
    // Body 136 = 12 base bytes + a 4-byte count + two 60-byte texts, at 16 and 76. With count 0
    // the body shrinks to 16.
    v.push_back({"reg",
                 false,
                 8,
                 136,
                 [](void *r) {
                   // Static because the record keeps a pointer to the list after fill returns.
                   static idr_text_t list[2] = {"ab", "cd"};
                   as<idr_dot1x_msg_reg_t>(r).entries = list;
                   as<idr_dot1x_msg_reg_t>(r).count = 2;
                 },
                 {{12, "00000002"}, {16, "6162"}, {76, "6364"}},
                 ENC(idr_encode_dot1x_msg_reg, idr_dot1x_msg_reg_t)});
    // Each text occupies a fixed width, so short strings leave zero bytes up to the next member.
    v.push_back({"login",
                 false,
                 9,
                 256,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_login_t>(r);
                   std::memcpy(m.client_ip, "10.1.2.3", 8);
                   std::memcpy(m.user_name, "bob", 3);
                   m.text_132[0] = 'x';
                   m.u32_192 = 0xA1B2C3D4;
                   // The text runs from 196 to the body's end at 256, so no terminator fits.
                   std::memset(m.text_196, 'Z', 60); // full width, no terminator
                 },
                 {{12, "31302e312e322e33"},
                  {72, "626f62"},
                  {132, "78"},
                  {192, "a1b2c3d4"},
                  {196, "5a", 60}},
                 ENC(idr_encode_dot1x_msg_login, idr_dot1x_msg_login_t)});
    v.push_back({"logout",
                 false,
                 10,
                 136,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_logout_t>(r);
                   m.u32_12 = 0x11223344;
                   m.text_16[0] = 'p';
                   m.text_76[0] = 'q';
                 },
                 {{12, "11223344"}, {16, "70"}, {76, "71"}},
                 ENC(idr_encode_dot1x_msg_logout, idr_dot1x_msg_logout_t)});
    v.push_back({"auth_status",
                 false,
                 11,
                 80,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_auth_status_t>(r);
                   m.status = 0x7f;
                   m.u32_16 = 0xdeadbeef;
                   std::memcpy(m.text_20, "ok", 2);
                 },
                 {{12, "7f"}, {16, "deadbeef"}, {20, "6f6b"}},
                 ENC(idr_encode_dot1x_msg_auth_status, idr_dot1x_msg_auth_status_t)});
    // bytes_22 spans 248 bytes, so index 247 lands at 22 + 247 = 269, right before u8_270.
    v.push_back({"rx_if",
                 false,
                 12,
                 332,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_rx_if_t>(r);
                   m.ifl_index = 0x102;
                   put_mac(m.mac, 0x0a);
                   m.bytes_22[0] = 0xc1;
                   m.bytes_22[247] = 0xc2;
                   m.u8_270 = 0x33;
                   m.u8_271 = 0x44;
                   m.client_ip[0] = '1';
                 },
                 {{12, "00000102"},
                  {16, "0a0b0c0d0e0f"},
                  {22, "c1"},
                  {269, "c2"},
                  {270, "3344"},
                  {272, "31"}},
                 ENC(idr_encode_dot1x_msg_rx_if, idr_dot1x_msg_rx_if_t)});
    // After two words at 12 and 16, session_id spans 20..51 and bytes_52 spans 52..83. The mac
    // takes 84..89, bytes_90 ends at 344, u8_345 follows, and two zero bytes lead to client_ip at
    // 348.
    v.push_back({"ic_info",
                 false,
                 13,
                 408,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_ic_info_t>(r);
                   m.ipv4_addr = 0xc0a80001;
                   m.ifl_index = 7;
                   m.session_id[0] = 0x51;
                   m.session_id[31] = 0x52;
                   m.bytes_52[0] = 0x53;
                   m.bytes_52[31] = 0x54;
                   put_mac(m.mac, 0x11);
                   m.bytes_90[0] = 0x55;
                   m.bytes_90[254] = 0x56;
                   m.u8_345 = 0x99;
                   std::memcpy(m.client_ip, "ip", 2);
                 },
                 {{12, "c0a80001 00000007 51"},
                  {51, "52 53"},
                  {83, "54 111213141516 55"},
                  {344, "56 99 0000 6970"}},
                 ENC(idr_encode_dot1x_msg_ic_info, idr_dot1x_msg_ic_info_t)});
    v.push_back({"pre_login_status",
                 false,
                 14,
                 76,
                 [](void *r) {
                   as<idr_dot1x_msg_pre_login_status_t>(r).status = 1;
                   as<idr_dot1x_msg_pre_login_status_t>(r).client_ip[0] = 'a';
                 },
                 {{12, "01"}, {16, "61"}}, // text at 16 although it follows one byte
                 ENC(idr_encode_dot1x_msg_pre_login_status, idr_dot1x_msg_pre_login_status_t)});
    // The text follows the word directly at 16, so a single patch covers both.
    v.push_back({"cp_libalias_delete",
                 false,
                 15,
                 76,
                 [](void *r) {
                   as<idr_dot1x_msg_cp_libalias_delete_t>(r).u32_12 = 0xabcd;
                   as<idr_dot1x_msg_cp_libalias_delete_t>(r).client_ip[0] = 'b';
                 },
                 {{12, "0000abcd 62"}},
                 ENC(idr_encode_dot1x_msg_cp_libalias_delete, idr_dot1x_msg_cp_libalias_delete_t)});
    v.push_back({"client_type",
                 false,
                 16,
                 16,
                 [](void *r) { as<idr_dot1x_msg_client_type_t>(r).client_type = 1; },
                 {{12, "01"}},
                 ENC(idr_encode_dot1x_msg_client_type, idr_dot1x_msg_client_type_t)});
    // The entry fills 12..27, and bytes_28 spans 256 bytes to the body's last byte, 283.
    v.push_back({"add_auth_table",
                 false,
                 17,
                 284,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_add_auth_table_t>(r);
                   m.entry = kEntry;
                   m.bytes_28[0] = 0xe1;
                   m.bytes_28[255] = 0xe2;
                 },
                 {{12, kEntryHex}, {28, "e1"}, {283, "e2"}},
                 ENC(idr_encode_dot1x_msg_add_auth_table, idr_dot1x_msg_add_auth_table_t)});
    // No padding anywhere: bytes_13 spans 13..28, bytes_29 spans 29..60 and bytes_61 spans
    // 61..315. Each block's first and last bytes are set so that the patches pin both of its ends.
    v.push_back({"ic_conn_change",
                 false,
                 18,
                 316,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_ic_conn_change_t>(r);
                   m.u8_12 = 0x12;
                   m.bytes_13[0] = 0x13;
                   m.bytes_13[15] = 0x1f;
                   m.bytes_29[0] = 0x29;
                   m.bytes_29[31] = 0x3c;
                   m.bytes_61[0] = 0x61;
                   m.bytes_61[254] = 0x62;
                 },
                 {{12, "12 13"}, {28, "1f 29"}, {60, "3c 61"}, {315, "62"}},
                 ENC(idr_encode_dot1x_msg_ic_conn_change, idr_dot1x_msg_ic_conn_change_t)});
    v.push_back({"reconcile_state",
                 false,
                 19,
                 16,
                 [](void *r) { as<idr_dot1x_msg_reconcile_state_t>(r).u8_12 = 5; },
                 {{12, "05"}},
                 ENC(idr_encode_dot1x_msg_reconcile_state, idr_dot1x_msg_reconcile_state_t)});
    v.push_back(
        {"session_force_add_ack",
         false,
         20,
         28,
         [](void *r) { as<idr_dot1x_msg_session_force_add_ack_t>(r).entry = kEntry; },
         {{12, kEntryHex}},
         ENC(idr_encode_dot1x_msg_session_force_add_ack, idr_dot1x_msg_session_force_add_ack_t)});
    v.push_back({"get_session_state",
                 false,
                 21,
                 28,
                 [](void *r) { as<idr_dot1x_msg_get_session_state_t>(r).entry = kEntry; },
                 {{12, kEntryHex}},
                 ENC(idr_encode_dot1x_msg_get_session_state, idr_dot1x_msg_get_session_state_t)});
    v.push_back({"session_add_failed",
                 false,
                 22,
                 32,
                 [](void *r) {
                   as<idr_dot1x_msg_session_add_failed_t>(r).entry = kEntry;
                   as<idr_dot1x_msg_session_add_failed_t>(r).u8_28 = 0x22;
                 },
                 {{12, kEntryHex}, {28, "22"}},
                 ENC(idr_encode_dot1x_msg_session_add_failed, idr_dot1x_msg_session_add_failed_t)});
    v.push_back({"session_force_add",
                 false,
                 23,
                 32,
                 [](void *r) {
                   as<idr_dot1x_msg_session_force_add_t>(r).entry = kEntry;
                   as<idr_dot1x_msg_session_force_add_t>(r).u8_28 = 0x23;
                   as<idr_dot1x_msg_session_force_add_t>(r).u8_29 = 0x24;
                 },
                 {{12, kEntryHex}, {28, "2324"}},
                 ENC(idr_encode_dot1x_msg_session_force_add, idr_dot1x_msg_session_force_add_t)});
    v.push_back({"session_removed",
                 false,
                 24,
                 32,
                 [](void *r) {
                   as<idr_dot1x_msg_session_removed_t>(r).entry = kEntry;
                   as<idr_dot1x_msg_session_removed_t>(r).u8_28 = 0x25;
                 },
                 {{12, kEntryHex}, {28, "25"}},
                 ENC(idr_encode_dot1x_msg_session_removed, idr_dot1x_msg_session_removed_t)});
    // bytes_12 spans 32 bytes, 12..43, and the entry follows at 44..59, which ends the 60-byte
    // body.
    v.push_back({"ic_session_removed",
                 false,
                 25,
                 60,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_ic_session_removed_t>(r);
                   m.bytes_12[0] = 0x41;
                   m.bytes_12[31] = 0x42;
                   m.entry = kEntry;
                 },
                 {{12, "41"}, {43, "42"}, {44, kEntryHex}},
                 ENC(idr_encode_dot1x_msg_ic_session_removed, idr_dot1x_msg_ic_session_removed_t)});
    // u8_60 is followed by three zero bytes up to the 64-byte body length.
    v.push_back({"session_state",
                 false,
                 26,
                 64,
                 [](void *r) {
                   auto &m = as<idr_dot1x_msg_session_state_t>(r);
                   m.entry = kEntry;
                   m.bytes_28[0] = 0x43;
                   m.bytes_28[31] = 0x44;
                   m.u8_60 = 0x45;
                 },
                 {{12, kEntryHex}, {28, "43"}, {59, "44 45"}},
                 ENC(idr_encode_dot1x_msg_session_state, idr_dot1x_msg_session_state_t)});
    // The word, mac, 16-bit and word follow without gaps (12, 16..21, 22, 24), so one patch covers
    // them all.
    v.push_back(
        {"mac_learn_query",
         false,
         27,
         28,
         [](void *r) {
           auto &m = as<idr_dot1x_dremd_msg_mac_learn_query_t>(r);
           m.u32_12 = 0xa;
           put_mac(m.mac, 1);
           m.u16_22 = 0x0bcd;
           m.u32_24 = 0xe;
         },
         {{12, "0000000a 010203040506 0bcd 0000000e"}},
         ENC(idr_encode_dot1x_dremd_msg_mac_learn_query, idr_dot1x_dremd_msg_mac_learn_query_t)});
    v.push_back({"mac_learn_response",
                 false,
                 28,
                 32,
                 [](void *r) {
                   auto &m = as<idr_dot1x_dremd_msg_mac_learn_response_t>(r);
                   m.u32_12 = 0xa;
                   put_mac(m.mac, 1);
                   m.u16_22 = 0x0bcd;
                   m.u32_24 = 0xe;
                   m.u8_28 = 0xf;
                 },
                 {{12, "0000000a 010203040506 0bcd 0000000e 0f"}},
                 ENC(idr_encode_dot1x_dremd_msg_mac_learn_response,
                     idr_dot1x_dremd_msg_mac_learn_response_t)});
    // The byte at 12 is followed by three zero bytes before the word at 16.
    v.push_back({"mac_ifbd_response",
                 false,
                 29,
                 36,
                 [](void *r) {
                   auto &m = as<idr_dot1x_dremd_msg_mac_ifbd_response_t>(r);
                   m.u8_12 = 0x81;
                   m.u32_16 = 0x82838485;
                   put_mac(m.mac, 0x86);
                   m.u16_26 = 0x8c8d;
                   m.u32_28 = 0x8e8f9091;
                   m.u16_32 = 0x9293;
                   m.u16_34 = 0x9495;
                 },
                 {{12, "81"}, {16, "82838485 868788898a8b 8c8d 8e8f9091 9293 9495"}},
                 ENC(idr_encode_dot1x_dremd_msg_mac_ifbd_response,
                     idr_dot1x_dremd_msg_mac_ifbd_response_t)});
    v.push_back({"mac_delete",
                 false,
                 30,
                 28,
                 [](void *r) {
                   auto &m = as<idr_dot1x_dremd_msg_mac_delete_t>(r);
                   m.u32_12 = 0xa;
                   put_mac(m.mac, 1);
                   m.u16_22 = 0x0bcd;
                   m.u32_24 = 0xe;
                 },
                 {{12, "0000000a 010203040506 0bcd 0000000e"}},
                 ENC(idr_encode_dot1x_dremd_msg_mac_delete, idr_dot1x_dremd_msg_mac_delete_t)});
    v.push_back({"mac_flush",
                 false,
                 31,
                 16,
                 [](void *r) { as<idr_dot1x_dremd_msg_mac_flush_t>(r).u32_12 = 0xcafef00d; },
                 {{12, "cafef00d"}},
                 ENC(idr_encode_dot1x_dremd_msg_mac_flush, idr_dot1x_dremd_msg_mac_flush_t)});
    v.push_back({"native_vlan",
                 false,
                 32,
                 20,
                 [](void *r) {
                   as<idr_dot1x_dremd_msg_native_vlan_t>(r).u32_12 = 100;
                   as<idr_dot1x_dremd_msg_native_vlan_t>(r).u16_16 = 0x0fff;
                 },
                 {{12, "00000064 0fff"}},
                 ENC(idr_encode_dot1x_dremd_msg_native_vlan, idr_dot1x_dremd_msg_native_vlan_t)});
    // Each 16-byte block sets only its first and last byte; for example bytes_24 spans 24..39, so
    // 0x27 appears at 39.
    v.push_back(
        {"http_ip_notify",
         false,
         34,
         88,
         [](void *r) {
           auto &m = as<idr_dot1x_dremo_msg_http_ip_notify_t>(r);
           std::memset(m.mac, 0x0a, 6);
           m.u32_20 = 0x14151617;
           m.bytes_24[0] = 0x24;
           m.bytes_24[15] = 0x27;
           m.u16_40 = 0x4041;
           m.bytes_42[0] = 0x42;
           m.bytes_42[15] = 0x57;
           m.u16_58 = 0x5859;
           m.bytes_60[0] = 0x60;
           m.bytes_60[15] = 0x75;
           m.u16_76 = 0x7677;
           m.u16_78 = 0x7879;
           m.u32_80 = 0x80818283;
           m.u32_84 = 0x84858687;
         },
         {{12, "0a0a0a0a0a0a"},
          {20, "14151617 24"},
          {39, "27 4041 42"},
          {57, "57 5859 60"},
          {75, "75 7677 7879 80818283 84858687"}},
         ENC(idr_encode_dot1x_dremo_msg_http_ip_notify, idr_dot1x_dremo_msg_http_ip_notify_t)});
    // Same as the notify layout, except that a 16-byte block, bytes_58, replaces the 16-bit value
    // at 58.
    v.push_back({"http_ip_notify_ack",
                 false,
                 35,
                 88,
                 [](void *r) {
                   auto &m = as<idr_dot1x_dremo_msg_http_ip_notify_ack_t>(r);
                   std::memset(m.mac, 0x0a, 6);
                   m.u32_20 = 0x14151617;
                   m.bytes_24[0] = 0x24;
                   m.bytes_24[15] = 0x27;
                   m.u16_40 = 0x4041;
                   m.bytes_42[0] = 0x42;
                   m.bytes_42[15] = 0x57;
                   m.bytes_58[0] = 0x58;
                   m.bytes_58[15] = 0x73;
                   m.u16_74 = 0x7475;
                   m.u16_76 = 0x7677;
                   m.u16_78 = 0x7879;
                   m.u32_80 = 0x80818283;
                   m.u32_84 = 0x84858687;
                 },
                 {{12, "0a0a0a0a0a0a"},
                  {20, "14151617 24"},
                  {39, "27 4041 42"},
                  {57, "57 58"},
                  {73, "73 7475 7677 7879 80818283 84858687"}},
                 ENC(idr_encode_dot1x_dremo_msg_http_ip_notify_ack,
                     idr_dot1x_dremo_msg_http_ip_notify_ack_t)});
    v.push_back({"dremo_cp_libalias_delete",
                 false,
                 36,
                 52,
                 [](void *r) {
                   auto &m = as<idr_dot1x_dremo_msg_cp_libalias_delete_t>(r);
                   m.bytes_12[0] = 0x12;
                   m.bytes_12[15] = 0x27;
                   m.u16_28 = 0x2829;
                   m.bytes_30[0] = 0x30;
                   m.bytes_30[15] = 0x45;
                   m.u16_46 = 0x4647;
                   m.u32_48 = 0x48494a4b;
                 },
                 {{12, "12"}, {27, "27 2829 30"}, {45, "45 4647 48494a4b"}},
                 ENC(idr_encode_dot1x_dremo_msg_cp_libalias_delete,
                     idr_dot1x_dremo_msg_cp_libalias_delete_t)});
    // A body of just the base record.
    v.push_back({"cp_libalias_flush",
                 false,
                 37,
                 12,
                 [](void *) {},
                 {},
                 ENC(idr_encode_dot1x_dremo_msg_cp_libalias_flush,
                     idr_dot1x_dremo_msg_cp_libalias_flush_t)});

    // udra type 0 is a body made of the base alone.
    v.push_back(
        {"base", true, 0, 12, [](void *) {}, {}, ENC(idr_encode_udra_msg_base, idr_msg_base_t)});
    // Each block is a 4-byte length, then its bytes, then zero bytes up to a multiple of 4. So 5
    // bytes take 3 padding bytes and 7 bytes take 1: 12 + 12 + 12 + 12 = 48.
    v.push_back(
        {"register",
         true,
         1,
         48,
         [](void *r) {
           // Static because the record points at these arrays after fill returns.
           static uint8_t a[] = {'h', 'e', 'l', 'l', 'o'};
           static uint8_t b[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
           auto &m = as<idr_udra_msg_register_t>(r);
           m.block_a = a;
           m.block_a_len = 5;
           m.u32_1 = 1;
           m.u32_2 = 2;
           m.u32_3 = 3;
           m.block_b = b;
           m.block_b_len = 7;
         },
         {{12, "00000005 68656c6c6f 000000 00000001 00000002 00000003 00000007 61626364656667 00"}},
         ENC(idr_encode_udra_msg_register, idr_udra_msg_register_t)});
    // A mac_auth body is the base, then a nested 12-byte header (a zero word, the nested body
    // length, sub_type), then the nested body. Here 12 + 12 + 44 = 68. Outer types 2 to 4 all use
    // this record and this encoder; sub_type names the nested layout.
    v.push_back(
        {"mac_auth_query",
         true,
         2,
         68,
         [](void *r) {
           // Static because sub_body keeps pointing at it.
           static idr_mac_auth_query_t q = {
               {1, 2, 3, 4, 5, 6}, 8, 0xc, 0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x28};
           as<idr_udra_msg_mac_auth_t>(r).sub_type = 0;
           as<idr_udra_msg_mac_auth_t>(r).sub_body = &q;
         },
         {{12, "00000000 0000002c 00000000"},
          {24,
           "010203040506 0000 00000008 000c 0000 00000010 0014 0000 00000018 001c 0000 00000020 "
           "00000024 28 000000"}},
         ENC(idr_encode_udra_msg_mac_auth, idr_udra_msg_mac_auth_t)});
    v.push_back({"mac_auth_reply",
                 true,
                 3,
                 40,
                 [](void *r) {
                   // The byte and the 16-bit value are separated by one zero byte, which is why
                   // the patch reads aa00bbcc.
                   static idr_mac_auth_reply_t q = {
                       0xaa, 0xbbcc, {0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12}, 0x01020304};
                   as<idr_udra_msg_mac_auth_t>(r).sub_type = 1;
                   as<idr_udra_msg_mac_auth_t>(r).sub_body = &q;
                 },
                 {{12, "00000000 00000010 00000001 aa00bbcc 0d0e0f101112 0000 01020304"}},
                 ENC(idr_encode_udra_msg_mac_auth, idr_udra_msg_mac_auth_t)});
    v.push_back({"mac_auth_cap",
                 true,
                 4,
                 28,
                 [](void *r) {
                   static idr_mac_auth_cap_t q = {0xcafe};
                   as<idr_udra_msg_mac_auth_t>(r).sub_type = 2;
                   as<idr_udra_msg_mac_auth_t>(r).sub_body = &q;
                 },
                 {{12, "00000000 00000004 00000002 0000cafe"}},
                 ENC(idr_encode_udra_msg_mac_auth, idr_udra_msg_mac_auth_t)});
    v.push_back({"mac_flush_notify",
                 true,
                 2,
                 32,
                 [](void *r) {
                   // Six address bytes and a 16-bit value: a nested length of 8, for a 32-byte
                   // body.
                   static idr_mac_flush_notify_t q = {{0x21, 0x22, 0x23, 0x24, 0x25, 0x26}, 0x2728};
                   as<idr_udra_msg_mac_auth_t>(r).sub_type = 3;
                   as<idr_udra_msg_mac_auth_t>(r).sub_body = &q;
                 },
                 {{12, "00000000 00000008 00000003 212223242526 2728"}},
                 ENC(idr_encode_udra_msg_mac_auth, idr_udra_msg_mac_auth_t)});
    v.push_back(
        {"mac_auth_query_4",
         true,
         3,
         68,
         [](void *r) {
           static idr_mac_auth_query_t q = {{9, 9, 9, 9, 9, 9}, 1, 2, 3, 4, 5, 6, 7, 8, 0xff};
           as<idr_udra_msg_mac_auth_t>(r).sub_type = 4;
           as<idr_udra_msg_mac_auth_t>(r).sub_body = &q;
         },
         {{12, "00000000 0000002c 00000004"},
          {24,
           "090909090909 0000 00000001 0002 0000 00000003 0004 0000 00000005 0006 0000 00000007 "
           "00000008 ff"}},
         ENC(idr_encode_udra_msg_mac_auth, idr_udra_msg_mac_auth_t)});
    v.push_back(
        {"ack_cp_entry",
         true,
         4,
         56,
         [](void *r) {
           // Encodes as 32 nested bytes, with each 16-bit value padded by two zero bytes before
           // the next word.
           static idr_udra_msg_ack_cp_entry_t q = {
               {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}, 0x38, 0x3c3d, 0x40, 0x4445, 0x48, 0x4c};
           as<idr_udra_msg_mac_auth_t>(r).sub_type = 5;
           as<idr_udra_msg_mac_auth_t>(r).sub_body = &q;
         },
         {{12, "00000000 00000020 00000005"},
          {24, "313233343536 0000 00000038 3c3d 0000 00000040 4445 0000 00000048 0000004c"}},
         ENC(idr_encode_udra_msg_mac_auth, idr_udra_msg_mac_auth_t)});
    // Each 16-bit value is followed by two zero bytes, keeping the next word on a 4-byte offset.
    v.push_back({"cp",
                 true,
                 5,
                 32,
                 [](void *r) {
                   auto &m = as<idr_udra_msg_cp_t>(r);
                   m.u32_12 = 0x0c0c0c0c;
                   m.u16_16 = 0x1010;
                   m.u32_20 = 0x14141414;
                   m.u16_24 = 0x1818;
                   m.u32_28 = 0x1c1c1c1c;
                 },
                 {{12, "0c0c0c0c 1010 0000 14141414 1818 0000 1c1c1c1c"}},
                 ENC(idr_encode_udra_msg_cp, idr_udra_msg_cp_t)});
    v.push_back({"eod",
                 true,
                 7,
                 16,
                 [](void *r) { as<idr_udra_msg_eod_t>(r).u32_12 = 7; },
                 {{12, "00000007"}},
                 ENC(idr_encode_udra_msg_eod, idr_udra_msg_eod_t)});
    return v;
  }();
  return all;
}

// A zeroed record big enough for any message, filled by the case.
struct Record {
  // Aligned to 8 so the message structs can be read in place. Zeroed so that padding and untouched
  // members compare equal after a round trip.
  alignas(8) uint8_t bytes[1024] = {};
  idr_msg_t msg{};
  // msg.body points at this object's own bytes.
  Record(const Case &c) {
    set_base(bytes);
    c.fill(bytes);
    msg.type = c.type;
    msg.body = bytes;
  }
};

// Header words are written most significant byte first: zero, body_len, type. The base patch is
// prepended at offset 0. f.at throws if a patch runs past the body. Example: client_type gives a
// 28-byte frame beginning 00000000 00000010 00000010.
Bytes golden_frame(const Case &c) {
  Bytes f(12 + c.body_len, 0);
  const uint32_t hdr[3] = {0, c.body_len, c.type};
  for (int i = 0; i < 3; i++)
    for (int k = 0; k < 4; k++)
      f[4 * i + k] = uint8_t(hdr[i] >> (24 - 8 * k));
  std::vector<Patch> patches = c.patches;
  patches.insert(patches.begin(), Patch{0, "01020304 05060708 090a0b0c"});
  for (const Patch &p : patches) {
    Bytes b = hex(p.hex);
    uint32_t at = 12 + p.off;
    for (int r = 0; r < p.rep; r++)
      for (uint8_t x : b)
        f.at(at++) = x;
  }
  return f;
}

// Frame encoder of the case's family; it returns the full frame size whatever the room.
uint32_t encode(const Case &c, const idr_msg_t *m, uint8_t *out, uint32_t room) {
  return c.udra ? idr_encode_udra_msg(m, out, room) : idr_encode_dot1x_msg(m, out, room);
}
// The input length is narrowed to the decoders' 32-bit length.
int32_t decode(bool udra, idr_msg_t *m, const uint8_t *in, size_t n, Tracker *t) {
  return udra ? idr_decode_udra_msg(m, in, uint32_t(n), Tracker::alloc, t)
              : idr_decode_dot1x_msg(m, in, uint32_t(n), Tracker::alloc, t);
}
void release(bool udra, idr_msg_t *m, Tracker *t) {
  if (udra)
    idr_free_udra_msg(m, Tracker::release, t);
  else
    idr_free_dot1x_msg(m, Tracker::release, t);
}

// The frame encoder must return the full size and reproduce the golden frame byte for byte.
TEST(IdrCodec, EveryMessageMatchesItsHandWrittenBytes) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Record rec(c);
    Bytes want = golden_frame(c);
    Bytes got(want.size(), 0xEE); // gaps must be written as zero, not left alone
    ASSERT_EQ(encode(c, &rec.msg, got.data(), uint32_t(got.size())), want.size());
    EXPECT_EQ(got, want);
    // The per-message encoder produces the body alone.
    Bytes body(c.body_len, 0xEE);
    // The per-message encoder's output must equal the frame minus its 12 header bytes.
    EXPECT_EQ(c.encode(rec.bytes, body.data(), c.body_len), c.body_len);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), want.begin() + 12));
  }
}

// Null output with zero room only measures. For every room from 0 to the full size, nothing at or
// past `room` may be written. Once the header fits, each byte is either the golden byte or
// untouched, so no member is cut in half.
TEST(IdrCodec, PartialRoomsWriteOnlyWholeMembersAndReportTheFullSize) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Record rec(c);
    const Bytes want = golden_frame(c);
    const uint32_t size = uint32_t(want.size());
    EXPECT_EQ(encode(c, &rec.msg, nullptr, 0), size);
    EXPECT_EQ(c.encode(rec.bytes, nullptr, 0), c.body_len);
    for (uint32_t room = 0; room <= size; room++) {
      Bytes buf(size + 16, 0xEE);
      ASSERT_EQ(encode(c, &rec.msg, buf.data(), room), size) << "room " << room;
      for (uint32_t i = room; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xEE) << "room " << room << " byte " << i;
      // Below 12 bytes the header itself cannot be written, so only the untouched tail is checked.
      if (room < 12)
        continue;
      for (uint32_t i = 0; i < room; i++)
        ASSERT_TRUE(buf[i] == want[i] || buf[i] == 0xEE) << "room " << room << " byte " << i;
      // The header always carries the whole body length.
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 12, want.begin()));
    }
    // One byte short: the last member does not fit, so the tail stays untouched.
    Bytes buf(size, 0xEE);
    // With room one short the final member is skipped. Its golden bytes differ from the 0xEE fill,
    // so any body beyond the base must leave the buffer unequal.
    encode(c, &rec.msg, buf.data(), size - 1);
    if (c.body_len > 12) {
      EXPECT_NE(buf, want);
    }
  }
}

// The decoder must consume exactly the frame and allocate a body. Re-encoding that body must give
// back the same frame.
TEST(IdrCodec, EveryMessageRoundTrips) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Record rec(c);
    Bytes frame = golden_frame(c);
    Tracker t;
    idr_msg_t out{};
    ASSERT_EQ(decode(c.udra, &out, frame.data(), frame.size(), &t), int32_t(frame.size()));
    ASSERT_EQ(out.type, c.type);
    ASSERT_NE(out.body, nullptr);
    // Encoding the decoded record gives the same frame back: every member,
    // pointers' contents included, survived.
    Bytes again(frame.size() + 4, 0xEE);
    EXPECT_EQ(encode(c, &out, again.data(), uint32_t(again.size())), frame.size());
    again.resize(frame.size());
    EXPECT_EQ(again, frame);
    // reg (dot1x 8) and udra 1 to 4 hold pointers, so their records cannot match the source bytes.
    // The flat rest are compared over the size the decoder allocated for the record.
    if (c.type != 8 && !(c.udra && c.type >= 1 && c.type <= 4)) {
      // Flat records come back byte for byte (padding included: both start zeroed).
      EXPECT_EQ(std::memcmp(out.body, rec.bytes, t.live.at(out.body)), 0);
    }
    // The family's free must hand back every block the decoder took, nested and pointed-to ones
    // included.
    release(c.udra, &out, &t);
    EXPECT_TRUE(t.live.empty());
    EXPECT_FALSE(t.bad_release);
  }
}

TEST(IdrCodec, SixtyCharacterTextSurvivesWithoutTerminator) {
  // Relies on login being the second entry of cases().
  const Case &c = cases()[1]; // login: text_196 is 60 'Z'
  Record rec(c);
  Bytes frame = golden_frame(c);
  Tracker t;
  idr_msg_t out{};
  ASSERT_GT(idr_decode_dot1x_msg(&out, frame.data(), uint32_t(frame.size()), Tracker::alloc, &t),
            0);
  auto *m = static_cast<idr_dot1x_msg_login_t *>(out.body);
  // strnlen is bounded to 60 because the decoded text has no terminator inside the field.
  EXPECT_EQ(std::string(m->text_196, strnlen(m->text_196, 60)), std::string(60, 'Z'));
  EXPECT_STREQ(m->client_ip, "10.1.2.3");
  EXPECT_EQ(m->u32_192, 0xA1B2C3D4u);
  idr_free_dot1x_msg(&out, Tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

// Each row must encode as a 12-byte header with a zero length word and the type in the third word,
// leaving byte 12 untouched. The rows are: dot1x types 33, 5 and 38, which have no case; udra 6
// and 8; and a known type with a null body in each family.
TEST(IdrCodec, UndefinedTypesAndMissingBodiesEncodeAsBareHeaders) {
  struct C {
    bool udra;
    uint32_t type;
    bool body;
  } table[] = {{false, 33, true}, {false, 5, true}, {false, 38, true}, {false, 9, false},
               {true, 6, true},   {true, 8, true},  {true, 1, false}};
  uint8_t junk[512] = {};
  for (const C &c : table) {
    SCOPED_TRACE(c.type);
    idr_msg_t m{c.type, c.body ? junk : nullptr};
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    uint32_t n = c.udra ? idr_encode_udra_msg(&m, buf, sizeof buf)
                        : idr_encode_dot1x_msg(&m, buf, sizeof buf);
    ASSERT_EQ(n, 12u);
    Bytes want = hex("00000000 00000000");
    for (int k = 0; k < 4; k++)
      want.push_back(uint8_t(c.type >> (24 - 8 * k)));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf));
    EXPECT_EQ(buf[12], 0xEE);
  }
}

// Frame sizes follow from the case bodies plus 12: login 256 gives 268, ic_info 408 gives 420,
// flush 12 gives 24. A mac_auth query is 12 + 12 + 44 + 12 = 80, and a reg with no entries is 16 +
// 12 = 28.
TEST(IdrCodec, CatalogueSizes) {
  // A reg message with two entries: body 136, frame 148; with none: body 16.
  idr_text_t two[2] = {};
  idr_dot1x_msg_reg_t reg{};
  reg.entries = two;
  reg.count = 2;
  idr_msg_t m{8, &reg};
  EXPECT_EQ(idr_encode_dot1x_msg(&m, nullptr, 0), 148u);
  reg.count = 0;
  EXPECT_EQ(idr_encode_dot1x_msg(&m, nullptr, 0), 28u);
  idr_dot1x_msg_login_t login{};
  EXPECT_EQ(idr_encode_dot1x_msg_login(&login, nullptr, 0) + 12, 268u);
  idr_dot1x_msg_ic_info_t ic{};
  EXPECT_EQ(idr_encode_dot1x_msg_ic_info(&ic, nullptr, 0) + 12, 420u);
  idr_dot1x_dremo_msg_cp_libalias_flush_t fl{};
  EXPECT_EQ(idr_encode_dot1x_dremo_msg_cp_libalias_flush(&fl, nullptr, 0) + 12, 24u);
  idr_mac_auth_query_t q{};
  idr_udra_msg_mac_auth_t ma{{}, 0, &q};
  idr_msg_t mm{2, &ma};
  EXPECT_EQ(idr_encode_udra_msg(&mm, nullptr, 0), 80u);
  // A sub-type outside 0..5 is a bare nested header.
  ma.sub_type = 6;
  // Base plus nested header: 12 + 12 = 24.
  EXPECT_EQ(idr_encode_udra_msg_mac_auth(&ma, nullptr, 0), 24u);
  // The exported size constants must equal the record sizes the test sees.
  EXPECT_EQ(idr_rtti_sizeof_udra_msg_mac_auth, sizeof(idr_udra_msg_mac_auth_t));
  EXPECT_EQ(idr_rtti_sizeof_udra_msg_register, sizeof(idr_udra_msg_register_t));
  EXPECT_EQ(idr_rtti_sizeof_udra_msg_cp, sizeof(idr_udra_msg_cp_t));
  EXPECT_EQ(idr_rtti_sizeof_udra_msg_eod, sizeof(idr_udra_msg_eod_t));
}

// Every proper prefix of a valid frame must return 0, meaning more input is needed, without
// allocating. While fewer than 12 bytes are present, the decoder sets the type to all ones.
TEST(IdrCodec, ShortInputAsksForMoreWithoutAllocating) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes frame = golden_frame(c);
    for (size_t n = 0; n < frame.size(); n++) {
      Tracker t;
      idr_msg_t out{};
      ASSERT_EQ(decode(c.udra, &out, frame.data(), n, &t), 0) << n;
      EXPECT_EQ(t.allocs, 0);
      if (n < 12) {
        EXPECT_EQ(out.type, 0xFFFFFFFFu);
      }
      // Release is called even though nothing was allocated, so freeing must accept a record left
      // in this state.
      release(c.udra, &out, &t);
    }
  }
}

// Rewrites a frame's length to `body` bytes (cutting or extending the frame).
Bytes with_body_length(Bytes f, uint32_t body) {
  f.resize(12 + body, 0);
  for (int k = 0; k < 4; k++)
    f[4 + k] = uint8_t(body >> (24 - 8 * k));
  return f;
}

// Every wrong body length from 0 to one past the true length must give IDR_ERR_MALFORMED with the
// type set, and everything allocated must come back through release.
TEST(IdrCodec, TruncatedOrLongerBodiesAreMalformedAndFreeWhole) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes frame = golden_frame(c);
    // udra 2 to 4 are the mac_auth cases, which carry a nested header.
    const bool nested = c.udra && c.type >= 2 && c.type <= 4;
    for (uint32_t body = 0; body <= c.body_len + 1; body++) {
      if (body == c.body_len)
        continue;
      Bytes f = with_body_length(frame, body);
      Tracker t;
      idr_msg_t out{};
      int32_t rc = decode(c.udra, &out, f.data(), f.size(), &t);
      // Body 12 gives a 24-byte frame, which is consumed whole; the nested fields come back as all
      // ones and null.
      if (nested && body == 12) {
        // A mac_auth body that ends after its base record has no nested message.
        ASSERT_EQ(rc, 24);
        auto *m = static_cast<idr_udra_msg_mac_auth_t *>(out.body);
        EXPECT_EQ(m->sub_type, 0xFFFFFFFFu);
        EXPECT_EQ(m->sub_body, nullptr);
      } else {
        ASSERT_EQ(rc, IDR_ERR_MALFORMED) << "body " << body;
      }
      EXPECT_EQ(out.type, c.type);
      release(c.udra, &out, &t);
      EXPECT_TRUE(t.live.empty()) << "body " << body;
      EXPECT_FALSE(t.bad_release);
    }
  }
}

// A probe decode counts the allocations a good frame needs. Failing each one in turn must return
// IDR_ERR_NOMEM and leave nothing live after release.
TEST(IdrCodec, AllocationFailuresReturnNoMemoryAndFreeWhole) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes frame = golden_frame(c);
    Tracker probe;
    idr_msg_t out{};
    ASSERT_GT(decode(c.udra, &out, frame.data(), frame.size(), &probe), 0);
    release(c.udra, &out, &probe);
    for (int k = 0; k < probe.allocs; k++) {
      Tracker t;
      t.fail_at = k;
      idr_msg_t m{};
      EXPECT_EQ(decode(c.udra, &m, frame.data(), frame.size(), &t), IDR_ERR_NOMEM);
      release(c.udra, &m, &t);
      EXPECT_TRUE(t.live.empty());
    }
    idr_msg_t m{};
    // With no allocator at all, decoding reports no memory and leaves the body null.
    EXPECT_EQ(
        c.udra ? idr_decode_udra_msg(&m, frame.data(), uint32_t(frame.size()), nullptr, nullptr)
               : idr_decode_dot1x_msg(&m, frame.data(), uint32_t(frame.size()), nullptr, nullptr),
        IDR_ERR_NOMEM);
    EXPECT_EQ(m.body, nullptr);
  }
}

// One Tracker spans all rows, so each row compares against the count taken before it. The body
// starts as &sentinel, which shows whether the decoder replaced it.
TEST(IdrCodec, FrameLevelCases) {
  Tracker t;
  uint8_t sentinel;
  struct C {
    const char *name;
    bool udra;
    const char *frame;
    int32_t rc;
    uint32_t type;
    bool body_kept; // the caller's body pointer survives (skipped frames)
  } table[] = {
      {"dot1x 33 skipped", false, "00000000 00000004 00000021 deadbeef", 16, 33, true},
      {"dot1x foreign type skipped", false, "00000000 00000000 00000005", 12, 5, true},
      {"dot1x beyond 37 skipped", false, "00000000 00000002 00000026 0102", 14, 38, true},
      {"udra 6 unknown", true, "00000000 00000000 00000006", IDR_ERR_TYPE, 6, true},
      {"udra 8 unknown", true, "00000000 0000000c 00000008 000000000000000000000000", IDR_ERR_TYPE,
       8, true},
      {"length overflow", false, "00000000 fffffff4 00000009", IDR_ERR_MALFORMED, 0xFFFFFFFF, true},
      {"length not yet available", false, "00000000 fffffff3 00000009", 0, 0xFFFFFFFF, true},
      {"udra base of 16", true, "00000000 00000010 00000000 00000000000000000000000000000000",
       IDR_ERR_MALFORMED, 0, false},
      {"udra base of 12", true, "00000000 0000000c 00000000 010203040506070809101112", 24, 0,
       false},
      {"mac_auth unknown sub-type", true,
       "00000000 00000018 00000002 000000000000000000000000 00000000 00000000 00000009",
       IDR_ERR_TYPE, 2, false},
      {"mac_auth nested length overflow", true,
       "00000000 00000018 00000002 000000000000000000000000 00000000 fffffff4 00000000",
       IDR_ERR_MALFORMED, 2, false},
      {"reg count 0", false, "00000000 00000010 00000008 000000000000000000000000 00000000", 28, 8,
       false},
      {"reg count beyond body", false,
       "00000000 00000010 00000008 000000000000000000000000 00000001", IDR_ERR_MALFORMED, 8, false},
      {"register block beyond body", true,
       "00000000 00000020 00000001 000000000000000000000000 00000011 00000000 00000000 00000000 "
       "00000000",
       IDR_ERR_MALFORMED, 1, false},
      {"register empty blocks", true,
       "00000000 00000020 00000001 000000000000000000000000 00000000 00000000 00000000 00000000 "
       "00000000",
       44, 1, false},
  };
  for (const C &c : table) {
    SCOPED_TRACE(c.name);
    Bytes f = hex(c.frame);
    idr_msg_t m{0, &sentinel};
    int allocs_before = t.allocs;
    EXPECT_EQ(decode(c.udra, &m, f.data(), f.size(), &t), c.rc);
    EXPECT_EQ(m.type, c.type);
    if (c.body_kept) {
      EXPECT_EQ(m.body, &sentinel);
      EXPECT_EQ(t.allocs, allocs_before);
      continue;
    }
    // Count or block lengths beyond the body are refused before anything but the record is
    // allocated.
    if (std::string(c.name).find("beyond") != std::string::npos) {
      EXPECT_EQ(t.allocs, allocs_before + 1);
    }
    // A reg with count 0 allocates only the record and leaves entries null.
    if (c.type == 8 && c.rc > 0) {
      EXPECT_EQ(static_cast<idr_dot1x_msg_reg_t *>(m.body)->entries, nullptr);
      EXPECT_EQ(t.allocs, allocs_before + 1);
    }
    // The shared Tracker must end empty after every row is released.
    release(c.udra, &m, &t);
  }
  EXPECT_TRUE(t.live.empty());
  EXPECT_FALSE(t.bad_release);
}

TEST(IdrCodec, RandomFramesNeverLeak) {
  // Fixed seed, so any failure repeats across runs.
  std::mt19937 rng(12345);
  Tracker t;
  Bytes f;
  for (int i = 0; i < 50000; i++) {
    const bool udra = rng() & 1;
    const uint32_t body = rng() % 300;
    f.assign(12 + body, 0);
    for (auto &b : f)
      b = uint8_t(rng() % 4 ? rng() : 0); // plenty of small lengths and counts
    // The udra range 0..8 includes the unknown 6 and 8; the dot1x range 8..38 includes the skipped
    // 33 and 38.
    const uint32_t type = udra ? rng() % 9 : 8 + rng() % 31;
    for (int k = 0; k < 4; k++) {
      f[4 + k] = uint8_t(body >> (24 - 8 * k));
      f[8 + k] = uint8_t(type >> (24 - 8 * k));
    }
    if (udra && type >= 2 && type <= 4 &&
        body >= 24) { // steer the nested header to plausible values
      // The nested length is the exact remainder or one off either way. The arithmetic is
      // unsigned, so body 24 with a step of -1 wraps to 0xffffffff. sub can be 6, which is outside
      // the known sub-types.
      uint32_t sub = rng() % 7, len = body - 24 + (rng() % 3) - 1;
      for (int k = 0; k < 4; k++) {
        f[28 + k] = uint8_t(len >> (24 - 8 * k));
        f[32 + k] = uint8_t(sub >> (24 - 8 * k));
      }
    }
    // One frame in eight fails one of its next three allocations, counted from the cumulative
    // total.
    t.fail_at = rng() % 8 == 0 ? t.allocs + int(rng() % 3) : -1;
    idr_msg_t m{};
    int32_t rc =
        decode(udra, &m, f.data(), f.size() - (rng() % 10 == 0 ? rng() % f.size() : 0), &t);
    // A decoder may never claim more bytes than the frame holds.
    ASSERT_LE(rc, int32_t(f.size()));
    release(udra, &m, &t);
    ASSERT_TRUE(t.live.empty());
    ASSERT_FALSE(t.bad_release);
  }
}

} // namespace
