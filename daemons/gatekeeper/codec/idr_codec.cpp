// Binary message codec: one layout table per message drives encoding, decoding
// and release, so every message follows the same wire rule. A writer never
// touches a byte at or past its room; a reader never reads past the body and
// attaches every block it allocates to the record at once, so the release
// dispatcher can free a partly decoded body whole.
#include "idr_codec.h"

#include <tavix/base/round_up.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// These pin the header and base structs to their 12-byte wire forms; frame_length and the decoders
// read the body length at byte 4 and the type at byte 8 directly, so a moved member stops the
// build here.
static_assert(sizeof(idr_msg_hdr_t) == 12);
static_assert(offsetof(idr_msg_hdr_t, mh_length) == 4);
static_assert(offsetof(idr_msg_hdr_t, mh_type) == 8);
static_assert(sizeof(idr_msg_base_t) == 12);
static_assert(offsetof(idr_msg_base_t, mb_word2) == 8);
// The in-memory MAC entry has the wire layout (gaps included) on every ABI we build for.
static_assert(sizeof(idr_mac_entry_t) == 16);
// Offsets 8 and 12 are the positions idr_encode_mac_entry and idr_decode_mac_entry use for the
// 32-bit and 16-bit members of the 16-byte wire entry.
static_assert(offsetof(idr_mac_entry_t, me_u32) == 8);
static_assert(offsetof(idr_mac_entry_t, me_u16) == 12);
// The text helpers copy IDR_TEXT_LEN bytes through an idr_text_t, and a decoded text list is count
// * IDR_TEXT_LEN bytes of idr_text_t, so the typedef must be exactly that long.
static_assert(sizeof(idr_text_t) == IDR_TEXT_LEN);

// Marks a message type or mac_auth sub-type not yet read; no table has an entry for it, so the
// free dispatchers release nothing for a message left at this value.
constexpr uint32_t kNoSubType = 0xFFFFFFFFu;

// Each kind fixes a member's wire size: U8 1, U16 2, U32 4, Mac 6, Bytes n, Text 60, MacEntry 16,
// TextList a 32-bit count then count texts, Block a 32-bit length then the bytes padded to 4,
// Nested a whole mac_auth message with its own 12-byte header.
enum class Kind : uint8_t { U8, U16, U32, Mac, Bytes, Text, MacEntry, TextList, Block, Nested };

// One member: its kind, where it sits in the record, and for the kinds that
// take them the byte count (Bytes) or the record offset of the second part
// (TextList: count, Block: length, Nested: sub-body pointer).
struct Field {
  Kind kind;
  // Offset in the in-memory record only; the wire position is never stored but follows from the
  // field order and wire_align.
  uint16_t off;
  // Byte count for Bytes; zero for every other kind.
  uint16_t n;
  // For TextList and Block, off holds the pointer and off2 the count or length; for Nested, off
  // holds the sub-type and off2 the sub-body pointer.
  uint16_t off2;
};

// encode_layout, decode_layout and free_layout walk the same field array in the same order, which
// keeps encoding and decoding symmetric.
struct Layout {
  const Field *fields;
  size_t count;
  bool base;         // the body opens with the base record
  // The decoder zeroes this many bytes before filling, so it has to cover every off and off2 of
  // the fields.
  uint32_t rec_size; // in-memory record the decoder allocates
};

// Positions are aligned relative to the body start. Mac and Bytes need no alignment, so in the
// learn query layout a U32 at 12 is followed by a Mac at 16-21 and then a U16 at 22.
constexpr uint64_t wire_align(Kind k) {
  switch (k) {
  case Kind::U16:
    return 2;
  case Kind::U32:
  case Kind::Text:
  case Kind::MacEntry:
  case Kind::TextList:
  case Kind::Block:
  case Kind::Nested:
    return 4;
  default:
    return 1;
  }
}

using tavix::base::round_up;

// The wire is big-endian whatever the host order; working byte by byte also places no alignment
// demand on p.
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void put_be16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint32_t get_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t get_be16(const uint8_t *p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// memcpy lets the codec read or write a member at any byte offset of any record type without
// alignment or aliasing concerns; the layout tables only know byte offsets.
template <typename T> T load(const void *rec, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
  return v;
}
template <typename T> void store(void *rec, size_t off, T v) {
  std::memcpy(static_cast<uint8_t *>(rec) + off, &v, sizeof v);
}

// Sizes are summed in 64 bits and capped here, so a size too large for the 32-bit result reads as
// 0xFFFFFFFF instead of wrapping to a small number.
inline uint32_t saturate32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

// ---- encoding ---------------------------------------------------------------

// Writes into out[0..room); positions keep counting past the room so that the
// final position is the size the whole encoding needs.
class Writer {
public:
  // A null buffer forces room to 0 and a room of 0 forces the buffer to null, so a sizing pass
  // never dereferences out_ while pos_ still counts every byte.
  Writer(uint8_t *out, uint32_t room) : out_(room ? out : nullptr), room_(out ? room : 0) {}

  // Padding is zeroed only when the whole gap fits in the room, but pos_ always moves on so the
  // final size stays exact. Example: pos 13 with a of 4 gives next 16 and zeroes bytes 13-15.
  void align(uint64_t a) {
    uint64_t next = round_up(pos_, a);
    if (next != pos_ && next <= room_)
      std::memset(out_ + pos_, 0, next - pos_);
    pos_ = next;
  }
  // A member is written only when all of its bytes fit.
  void put(const void *src, uint64_t n) {
    // A member crossing the end of the room is skipped whole, not truncated, so a short buffer
    // never holds a half-written value; the n test keeps memcpy off a null out_ when n is 0.
    if (pos_ + n <= room_ && n)
      std::memcpy(out_ + pos_, src, n);
    pos_ += n;
  }
  void put32(uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    put(b, 4);
  }
  void put16(uint16_t v) {
    uint8_t b[2];
    put_be16(b, v);
    put(b, 2);
  }
  uint64_t pos() const { return pos_; }
  void skip(uint64_t n) { pos_ += n; }
  // Both give a usable pointer and count only while pos_ is inside the room, letting Block and
  // Nested do their own all-or-nothing writes; past the room they give nullptr and 0, which makes
  // a nested encode a sizing pass.
  uint8_t *here() const { return pos_ < room_ ? out_ + pos_ : nullptr; }
  uint32_t room_here() const { return pos_ < room_ ? uint32_t(room_ - pos_) : 0; }

private:
  uint8_t *out_;
  uint64_t room_;
  uint64_t pos_ = 0;
};

// One text field: 60 bytes copied as they are.
void idr_encode_string60(Writer &w, const char *text) {
  w.put(text, IDR_TEXT_LEN);
}

// One MAC entry: MAC, 2 zero bytes, 32-bit, 16-bit, 2 zero bytes.
void idr_encode_mac_entry(Writer &w, const idr_mac_entry_t &e) {
  uint8_t b[16] = {};
  std::memcpy(b, e.me_mac, 6);
  put_be32(b + 8, e.me_u32);
  put_be16(b + 12, e.me_u16);
  w.put(b, sizeof b);
}

// Twelve bytes at body offset 0; every member after them is aligned relative to this start.
void encode_base(Writer &w, const idr_msg_base_t &b) {
  w.put32(b.mb_word0);
  w.put32(b.mb_word1);
  w.put32(b.mb_word2);
}

// Returns the whole body size even when room is smaller, ending on a multiple of 4. Example for
// auth_status: base 0-11, status at 12, zero gap 13-15, u32_16 at 16, text_20 at 20-79, result 80.
uint32_t encode_layout(const Layout &l, const void *rec, uint8_t *out, uint32_t room) {
  Writer w(out, room);
  if (l.base)
    encode_base(w, load<idr_msg_base_t>(rec, 0));
  for (size_t i = 0; i < l.count; i++) {
    const Field &f = l.fields[i];
    const auto *src = static_cast<const uint8_t *>(rec) + f.off;
    // Alignment comes before every member, on encode and decode alike, so the in-memory offset
    // never affects the wire position.
    w.align(wire_align(f.kind));
    switch (f.kind) {
    case Kind::U8:
      w.put(src, 1);
      break;
    case Kind::U16:
      w.put16(load<uint16_t>(rec, f.off));
      break;
    case Kind::U32:
      w.put32(load<uint32_t>(rec, f.off));
      break;
    case Kind::Mac:
      w.put(src, IDR_MAC_LEN);
      break;
    case Kind::Bytes:
      w.put(src, f.n);
      break;
    case Kind::Text:
      idr_encode_string60(w, reinterpret_cast<const char *>(src));
      break;
    case Kind::MacEntry:
      idr_encode_mac_entry(w, load<idr_mac_entry_t>(rec, f.off));
      break;
    case Kind::TextList: {
      // The texts follow the 4-aligned count with no padding between them, since each is 60 bytes;
      // the decoder copies them back as one block of count * 60 bytes.
      auto entries = load<const idr_text_t *>(rec, f.off);
      uint32_t count = entries ? load<uint32_t>(rec, f.off2) : 0; // no list: nothing to send
      w.put32(count);
      for (uint32_t k = 0; k < count; k++)
        idr_encode_string60(w, entries[k]);
      break;
    }
    case Kind::Block: {
      auto data = load<const uint8_t *>(rec, f.off);
      // A null pointer sends length 0 whatever length is stored, so the wire never claims bytes
      // the record cannot supply.
      uint32_t len = data ? load<uint32_t>(rec, f.off2) : 0;
      // Length and bytes go out together or not at all.
      uint8_t *dst = w.here();
      if (dst && uint64_t(len) + 4 <= w.room_here()) {
        put_be32(dst, len);
        if (len)
          std::memcpy(dst + 4, data, len);
      }
      // The position advances by the full 4 + len even when nothing was written, so the result
      // still tells how much room the block needs. Example: len 5 at pos 12 puts the length at
      // 12-15, the bytes at 16-20, and padding up to 24.
      w.skip(uint64_t(len) + 4);
      w.align(4);
      break;
    }
    case Kind::Nested: {
      // The nested encoder sees only the room left here and returns its full size, header
      // included; skipping that size keeps the total exact whether or not it fit.
      uint32_t n = idr_encode_mac_auth_msg(
          load<uint32_t>(rec, f.off), load<const void *>(rec, f.off2), w.here(), w.room_here());
      w.skip(n);
      break;
    }
    }
  }
  // A body always ends on a multiple of 4, and the decoders count this padding as part of
  // mh_length.
  w.align(4);
  return saturate32(w.pos());
}

// ---- decoding ---------------------------------------------------------------

class Reader {
public:
  // len is the body length from the header; callers have already checked that that many bytes are
  // present.
  Reader(const uint8_t *in, uint32_t len) : in_(in), len_(len) {}
  // Aligns as the writer does and checks that n bytes lie within the body.
  const uint8_t *take(uint64_t align, uint64_t n) {
    // pos_ is rounded even when the check then fails; take(a, 0) is used below just to step over
    // padding.
    pos_ = round_up(pos_, align);
    if (pos_ + n > len_)
      return nullptr;
    const uint8_t *p = in_ + pos_;
    pos_ += n;
    return p;
  }
  // Clamped at 0 because rounding in take can carry pos_ past len_.
  uint64_t left() const { return pos_ < len_ ? len_ - pos_ : 0; }
  const uint8_t *here() const { return in_ + pos_; }
  void skip(uint64_t n) { pos_ += n; }
  uint64_t pos() const { return pos_; }

private:
  const uint8_t *in_;
  uint64_t len_;
  uint64_t pos_ = 0;
};

// The 60 bytes are copied as they are; a text filling all 60 has no terminator in the record.
void idr_decode_string60(char *dst, const uint8_t *src) {
  std::memset(dst, 0, IDR_TEXT_LEN);
  std::memcpy(dst, src, IDR_TEXT_LEN);
}

// Bytes 6-7 and 14-15 of the wire entry are padding and are not read; e starts zeroed.
idr_mac_entry_t idr_decode_mac_entry(const uint8_t *p) {
  idr_mac_entry_t e{};
  std::memcpy(e.me_mac, p, 6);
  e.me_u32 = get_be32(p + 8);
  e.me_u16 = get_be16(p + 12);
  return e;
}

// Decodes a body of exactly len bytes into rec (zeroed first). Returns the
// position after the last member raised to a multiple of 4, or a negative
// result; blocks allocated before a failure stay attached to rec.
int32_t decode_layout(const Layout &l, void *rec, const uint8_t *in, uint32_t len,
                      idr_alloc_fn alloc, void *arg) {
  // Zeroing first is what makes a failure at any step releasable: every pointer not yet filled is
  // null, so free_layout releases only what was attached.
  std::memset(rec, 0, l.rec_size);
  Reader r(in, len);
  if (l.base) {
    // Three big-endian words at body offset 0; a body shorter than 12 bytes is malformed.
    const uint8_t *p = r.take(4, IDR_BASE_SIZE);
    if (!p)
      return IDR_ERR_MALFORMED;
    store(rec, 0, idr_msg_base_t{get_be32(p), get_be32(p + 4), get_be32(p + 8)});
  }
  auto *dst = static_cast<uint8_t *>(rec);
  for (size_t i = 0; i < l.count; i++) {
    const Field &f = l.fields[i];
    const uint64_t a = wire_align(f.kind);
    const uint8_t *p = nullptr;
    switch (f.kind) {
    case Kind::U8:
      if (!(p = r.take(a, 1)))
        return IDR_ERR_MALFORMED;
      dst[f.off] = *p;
      break;
    case Kind::U16:
      if (!(p = r.take(a, 2)))
        return IDR_ERR_MALFORMED;
      store(rec, f.off, get_be16(p));
      break;
    case Kind::U32:
      if (!(p = r.take(a, 4)))
        return IDR_ERR_MALFORMED;
      store(rec, f.off, get_be32(p));
      break;
    case Kind::Mac:
      if (!(p = r.take(a, IDR_MAC_LEN)))
        return IDR_ERR_MALFORMED;
      std::memcpy(dst + f.off, p, IDR_MAC_LEN);
      break;
    case Kind::Bytes:
      if (!(p = r.take(a, f.n)))
        return IDR_ERR_MALFORMED;
      std::memcpy(dst + f.off, p, f.n);
      break;
    case Kind::Text:
      if (!(p = r.take(a, IDR_TEXT_LEN)))
        return IDR_ERR_MALFORMED;
      idr_decode_string60(reinterpret_cast<char *>(dst + f.off), p);
      break;
    case Kind::MacEntry:
      if (!(p = r.take(a, 16)))
        return IDR_ERR_MALFORMED;
      store(rec, f.off, idr_decode_mac_entry(p));
      break;
    case Kind::TextList:
    case Kind::Block: {
      if (!(p = r.take(a, 4)))
        return IDR_ERR_MALFORMED;
      const uint32_t count = get_be32(p);
      // Texts are 60 bytes each, block bytes 1. The product is 64-bit, so even a count of
      // 0xFFFFFFFF cannot wrap before the check below. Example: a count of 3 texts needs 180 bytes
      // after the count word.
      const uint64_t unit = f.kind == Kind::TextList ? IDR_TEXT_LEN : 1;
      const uint64_t bytes = count * unit;
      if (bytes > r.left())
        return IDR_ERR_MALFORMED; // checked before allocating
      // A count of 0 allocates nothing, leaving the pointer null and the count 0 from the zeroed
      // record.
      if (bytes) {
        if (!alloc)
          return IDR_ERR_NOMEM;
        void *blk = alloc(size_t(bytes), arg);
        if (!blk)
          return IDR_ERR_NOMEM;
        // The block is attached before the copy and before any later member can fail, so
        // free_layout can always reach it.
        store(rec, f.off, blk);
        store(rec, f.off2, count);
        std::memcpy(blk, r.here(), size_t(bytes));
        r.skip(bytes);
      }
      // Only a Block pads to the next word; a text list stays 4-aligned because each entry is 60
      // bytes.
      if (f.kind == Kind::Block)
        r.take(4, 0); // padding to the next word
      break;
    }
    case Kind::Nested: {
      // The nested decoder then sees only the rest of this body, so its frame cannot reach past
      // len.
      r.take(a, 0);
      uint32_t sub_type = kNoSubType;
      void *sub_body = nullptr;
      uint64_t avail = r.left();
      int32_t n =
          idr_decode_mac_auth_msg(&sub_type, &sub_body, r.here(), uint32_t(avail), alloc, arg);
      // Sub-type and sub-body are stored before the result is checked, so a sub-body allocated by
      // a failing nested decode is still released through free_layout.
      store(rec, f.off, sub_type);
      store(rec, f.off2, sub_body);
      if (n < 0)
        return n;
      // A body ending right after the base record yields 0 here and keeps sub_type at 0xFFFFFFFF;
      // with any other bytes left over, the final length check in the caller fails.
      r.skip(uint32_t(n));
      break;
    }
    }
  }
  // Final padding to 4, matching encode_layout's last align; callers compare the resulting
  // position with len.
  r.take(4, 0);
  return int32_t(r.pos()); // bounded by len, which callers keep below INT32_MAX
}

// Releases only the variable parts; the caller releases the record itself afterwards. Only
// TextList, Block and Nested members own memory, and null pointers left from the zeroed record are
// skipped.
void free_layout(const Layout &l, void *rec, idr_release_fn release, void *arg) {
  for (size_t i = 0; i < l.count; i++) {
    const Field &f = l.fields[i];
    if (f.kind == Kind::TextList || f.kind == Kind::Block) {
      if (void *p = load<void *>(rec, f.off))
        release(p, arg);
    } else if (f.kind == Kind::Nested) {
      // The nested free checks both the sub-type range and the pointer, so a record whose nested
      // decode never ran (sub_type 0, sub_body null) releases nothing.
      idr_free_mac_auth_msg(load<uint32_t>(rec, f.off), load<void *>(rec, f.off2), release, arg);
    }
  }
}

// ---- layouts ----------------------------------------------------------------

#define FLD(K, T, m)                                                                               \
  Field {                                                                                          \
    Kind::K, uint16_t(offsetof(T, m)), 0, 0                                                        \
  }
// The byte count is the array's size in the record, so the wire copy is exactly that array.
#define ARR(T, m)                                                                                  \
  Field {                                                                                          \
    Kind::Bytes, uint16_t(offsetof(T, m)), uint16_t(sizeof(T::m)), 0                               \
  }
// m1 becomes off (the pointer, or the sub-type for Nested) and m2 becomes off2.
#define PAIR(K, T, m1, m2)                                                                         \
  Field {                                                                                          \
    Kind::K, uint16_t(offsetof(T, m1)), 0, uint16_t(offsetof(T, m2))                               \
  }
// For full message bodies, which open with the base record; rec_size is the size of the whole
// record including base.
#define LAYOUT(name, T, ...)                                                                       \
  constexpr Field name##_fields[] = {__VA_ARGS__};                                                 \
  constexpr Layout name {                                                                          \
    name##_fields, std::size(name##_fields), true, sizeof(T)                                       \
  }
// For mac_auth sub-bodies, which have no base record, so positions start at 0.
#define SUB_LAYOUT(name, T, ...)                                                                   \
  constexpr Field name##_fields[] = {__VA_ARGS__};                                                 \
  constexpr Layout name {                                                                          \
    name##_fields, std::size(name##_fields), false, sizeof(T)                                      \
  }

// Only the three base words: used for udra type 0 and for idr_encode_udra_msg_base.
constexpr Layout L_base{nullptr, 0, true, sizeof(idr_msg_base_t)};

using reg_t = idr_dot1x_msg_reg_t;
// Base, then a 32-bit count at 12 and count 60-byte texts from 16.
LAYOUT(L_reg, reg_t, PAIR(TextList, reg_t, entries, count));
using login_t = idr_dot1x_msg_login_t;
// Texts at 12, 72 and 132, the U32 at 192 and the last text at 196-255, giving a 256-byte body.
LAYOUT(L_login, login_t, FLD(Text, login_t, client_ip), FLD(Text, login_t, user_name),
       FLD(Text, login_t, text_132), FLD(U32, login_t, u32_192), FLD(Text, login_t, text_196));
using logout_t = idr_dot1x_msg_logout_t;
LAYOUT(L_logout, logout_t, FLD(U32, logout_t, u32_12), FLD(Text, logout_t, text_16),
       FLD(Text, logout_t, text_76));
using auth_status_t = idr_dot1x_msg_auth_status_t;
LAYOUT(L_auth_status, auth_status_t, FLD(U8, auth_status_t, status),
       FLD(U32, auth_status_t, u32_16), FLD(Text, auth_status_t, text_20));
using rx_if_t = idr_dot1x_msg_rx_if_t;
// U32 at 12, Mac 16-21, 248 bytes at 22-269, the U8s at 270 and 271, then the text at 272, body
// 332.
LAYOUT(L_rx_if, rx_if_t, FLD(U32, rx_if_t, ifl_index), FLD(Mac, rx_if_t, mac),
       ARR(rx_if_t, bytes_22), FLD(U8, rx_if_t, u8_270), FLD(U8, rx_if_t, u8_271),
       FLD(Text, rx_if_t, client_ip));
using ic_info_t = idr_dot1x_msg_ic_info_t;
// U32s at 12 and 16, arrays at 20-51 and 52-83, Mac 84-89, 255 bytes at 90-344, U8 at 345, text
// aligned to 348, body 408.
LAYOUT(L_ic_info, ic_info_t, FLD(U32, ic_info_t, ipv4_addr), FLD(U32, ic_info_t, ifl_index),
       ARR(ic_info_t, session_id), ARR(ic_info_t, bytes_52), FLD(Mac, ic_info_t, mac),
       ARR(ic_info_t, bytes_90), FLD(U8, ic_info_t, u8_345), FLD(Text, ic_info_t, client_ip));
using pre_login_t = idr_dot1x_msg_pre_login_status_t;
LAYOUT(L_pre_login, pre_login_t, FLD(U8, pre_login_t, status), FLD(Text, pre_login_t, client_ip));
using cp_del_t = idr_dot1x_msg_cp_libalias_delete_t;
LAYOUT(L_cp_del, cp_del_t, FLD(U32, cp_del_t, u32_12), FLD(Text, cp_del_t, client_ip));
using client_type_t = idr_dot1x_msg_client_type_t;
LAYOUT(L_client_type, client_type_t, FLD(U8, client_type_t, client_type));
using add_auth_t = idr_dot1x_msg_add_auth_table_t;
// MacEntry at 12-27, then 256 bytes at 28-283, padded to a 284-byte body.
LAYOUT(L_add_auth, add_auth_t, FLD(MacEntry, add_auth_t, entry), ARR(add_auth_t, bytes_28));
using conn_change_t = idr_dot1x_msg_ic_conn_change_t;
LAYOUT(L_conn_change, conn_change_t, FLD(U8, conn_change_t, u8_12), ARR(conn_change_t, bytes_13),
       ARR(conn_change_t, bytes_29), ARR(conn_change_t, bytes_61));
using reconcile_t = idr_dot1x_msg_reconcile_state_t;
LAYOUT(L_reconcile, reconcile_t, FLD(U8, reconcile_t, u8_12));
using force_ack_t = idr_dot1x_msg_session_force_add_ack_t;
LAYOUT(L_force_ack, force_ack_t, FLD(MacEntry, force_ack_t, entry));
using get_state_t = idr_dot1x_msg_get_session_state_t;
LAYOUT(L_get_state, get_state_t, FLD(MacEntry, get_state_t, entry));
using add_failed_t = idr_dot1x_msg_session_add_failed_t;
LAYOUT(L_add_failed, add_failed_t, FLD(MacEntry, add_failed_t, entry),
       FLD(U8, add_failed_t, u8_28));
using force_add_t = idr_dot1x_msg_session_force_add_t;
LAYOUT(L_force_add, force_add_t, FLD(MacEntry, force_add_t, entry), FLD(U8, force_add_t, u8_28),
       FLD(U8, force_add_t, u8_29));
using removed_t = idr_dot1x_msg_session_removed_t;
LAYOUT(L_removed, removed_t, FLD(MacEntry, removed_t, entry), FLD(U8, removed_t, u8_28));
using ic_removed_t = idr_dot1x_msg_ic_session_removed_t;
// The 32 bytes at 12-43 put the MacEntry at 44, already 4-aligned.
LAYOUT(L_ic_removed, ic_removed_t, ARR(ic_removed_t, bytes_12), FLD(MacEntry, ic_removed_t, entry));
using sess_state_t = idr_dot1x_msg_session_state_t;
LAYOUT(L_sess_state, sess_state_t, FLD(MacEntry, sess_state_t, entry), ARR(sess_state_t, bytes_28),
       FLD(U8, sess_state_t, u8_60));
using learn_q_t = idr_dot1x_dremd_msg_mac_learn_query_t;
LAYOUT(L_learn_q, learn_q_t, FLD(U32, learn_q_t, u32_12), FLD(Mac, learn_q_t, mac),
       FLD(U16, learn_q_t, u16_22), FLD(U32, learn_q_t, u32_24));
using learn_r_t = idr_dot1x_dremd_msg_mac_learn_response_t;
LAYOUT(L_learn_r, learn_r_t, FLD(U32, learn_r_t, u32_12), FLD(Mac, learn_r_t, mac),
       FLD(U16, learn_r_t, u16_22), FLD(U32, learn_r_t, u32_24), FLD(U8, learn_r_t, u8_28));
using ifbd_t = idr_dot1x_dremd_msg_mac_ifbd_response_t;
// U8 at 12, U32 at 16 after a zero gap, Mac 20-25, U16 26, U32 28, U16s 32 and 34, body 36.
LAYOUT(L_ifbd, ifbd_t, FLD(U8, ifbd_t, u8_12), FLD(U32, ifbd_t, u32_16), FLD(Mac, ifbd_t, mac),
       FLD(U16, ifbd_t, u16_26), FLD(U32, ifbd_t, u32_28), FLD(U16, ifbd_t, u16_32),
       FLD(U16, ifbd_t, u16_34));
using mac_del_t = idr_dot1x_dremd_msg_mac_delete_t;
LAYOUT(L_mac_del, mac_del_t, FLD(U32, mac_del_t, u32_12), FLD(Mac, mac_del_t, mac),
       FLD(U16, mac_del_t, u16_22), FLD(U32, mac_del_t, u32_24));
using mac_flush_t = idr_dot1x_dremd_msg_mac_flush_t;
LAYOUT(L_mac_flush, mac_flush_t, FLD(U32, mac_flush_t, u32_12));
using native_vlan_t = idr_dot1x_dremd_msg_native_vlan_t;
LAYOUT(L_native_vlan, native_vlan_t, FLD(U32, native_vlan_t, u32_12),
       FLD(U16, native_vlan_t, u16_16));
using notify_t = idr_dot1x_dremo_msg_http_ip_notify_t;
// Mac 12-17, U32 at 20 after a 2-byte gap, then arrays and U16s alternating up to the U32s at 80
// and 84, body 88.
LAYOUT(L_notify, notify_t, FLD(Mac, notify_t, mac), FLD(U32, notify_t, u32_20),
       ARR(notify_t, bytes_24), FLD(U16, notify_t, u16_40), ARR(notify_t, bytes_42),
       FLD(U16, notify_t, u16_58), ARR(notify_t, bytes_60), FLD(U16, notify_t, u16_76),
       FLD(U16, notify_t, u16_78), FLD(U32, notify_t, u32_80), FLD(U32, notify_t, u32_84));
using notify_ack_t = idr_dot1x_dremo_msg_http_ip_notify_ack_t;
LAYOUT(L_notify_ack, notify_ack_t, FLD(Mac, notify_ack_t, mac), FLD(U32, notify_ack_t, u32_20),
       ARR(notify_ack_t, bytes_24), FLD(U16, notify_ack_t, u16_40), ARR(notify_ack_t, bytes_42),
       ARR(notify_ack_t, bytes_58), FLD(U16, notify_ack_t, u16_74), FLD(U16, notify_ack_t, u16_76),
       FLD(U16, notify_ack_t, u16_78), FLD(U32, notify_ack_t, u32_80),
       FLD(U32, notify_ack_t, u32_84));
using dremo_del_t = idr_dot1x_dremo_msg_cp_libalias_delete_t;
LAYOUT(L_dremo_del, dremo_del_t, ARR(dremo_del_t, bytes_12), FLD(U16, dremo_del_t, u16_28),
       ARR(dremo_del_t, bytes_30), FLD(U16, dremo_del_t, u16_46), FLD(U32, dremo_del_t, u32_48));
// Base record only, so the body is always 12 bytes.
constexpr Layout L_dremo_flush{nullptr, 0, true, sizeof(idr_dot1x_dremo_msg_cp_libalias_flush_t)};

using register_t_ = idr_udra_msg_register_t;
// Two length-prefixed blocks around three words; each block's pointer sits at off and its length
// at off2 in the record.
LAYOUT(L_register, register_t_, PAIR(Block, register_t_, block_a, block_a_len),
       FLD(U32, register_t_, u32_1), FLD(U32, register_t_, u32_2), FLD(U32, register_t_, u32_3),
       PAIR(Block, register_t_, block_b, block_b_len));
using mac_auth_t = idr_udra_msg_mac_auth_t;
// Shared by udra types 2, 3 and 4: the base, then one nested mac_auth message at body offset 12.
LAYOUT(L_mac_auth, mac_auth_t, PAIR(Nested, mac_auth_t, sub_type, sub_body));
// The five members of a cp entry; the cp body is the base record and these.
using cp_t = idr_udra_msg_cp_t;
// U32 12, U16 16, U32 20, U16 24, U32 28, body 32.
LAYOUT(L_cp, cp_t, FLD(U32, cp_t, u32_12), FLD(U16, cp_t, u16_16), FLD(U32, cp_t, u32_20),
       FLD(U16, cp_t, u16_24), FLD(U32, cp_t, u32_28));
using eod_t = idr_udra_msg_eod_t;
LAYOUT(L_eod, eod_t, FLD(U32, eod_t, u32_12));

using query_t = idr_mac_auth_query_t;
// Mac 0-5, U32 8, U16 12, U32 16, U16 20, U32 24, U16 28, U32s 32 and 36, U8 at 40, padded to a
// 44-byte sub-body.
SUB_LAYOUT(L_query, query_t, FLD(Mac, query_t, mac), FLD(U32, query_t, u32_8),
           FLD(U16, query_t, u16_12), FLD(U32, query_t, u32_16), FLD(U16, query_t, u16_20),
           FLD(U32, query_t, u32_24), FLD(U16, query_t, u16_28), FLD(U32, query_t, u32_32),
           FLD(U32, query_t, u32_36), FLD(U8, query_t, u8_40));
using reply_t = idr_mac_auth_reply_t;
// U8 at 0, U16 at 2, Mac 4-9, U32 at 12, sub-body 16.
SUB_LAYOUT(L_reply, reply_t, FLD(U8, reply_t, u8_0), FLD(U16, reply_t, u16_2),
           FLD(Mac, reply_t, mac), FLD(U32, reply_t, u32_12));
using cap_t = idr_mac_auth_cap_t;
SUB_LAYOUT(L_cap, cap_t, FLD(U32, cap_t, u32_0));
using flush_notify_t = idr_mac_flush_notify_t;
// Mac 0-5 and the U16 at 6, sub-body 8.
SUB_LAYOUT(L_flush_notify, flush_notify_t, FLD(Mac, flush_notify_t, mac),
           FLD(U16, flush_notify_t, u16_6));
using ack_cp_t = idr_udra_msg_ack_cp_entry_t;
SUB_LAYOUT(L_ack_cp, ack_cp_t, FLD(Mac, ack_cp_t, mac), FLD(U32, ack_cp_t, u32_8),
           FLD(U16, ack_cp_t, u16_12), FLD(U32, ack_cp_t, u32_16), FLD(U16, ack_cp_t, u16_20),
           FLD(U32, ack_cp_t, u32_24), FLD(U32, ack_cp_t, u32_28));

// dot1x types 8..37; 33 is unassigned.
constexpr const Layout *kDot1x[] = {
    &L_reg,         &L_login,     &L_logout,      &L_auth_status, &L_rx_if,       &L_ic_info,
    &L_pre_login,   &L_cp_del,    &L_client_type, &L_add_auth,    &L_conn_change, &L_reconcile,
    &L_force_ack,   &L_get_state, &L_add_failed,  &L_force_add,   &L_removed,     &L_ic_removed,
    &L_sess_state,  &L_learn_q,   &L_learn_r,     &L_ifbd,        &L_mac_del,     &L_mac_flush,
    &L_native_vlan, nullptr,      &L_notify,      &L_notify_ack,  &L_dremo_del,   &L_dremo_flush};
// dot1x_layout indexes by type - 8, so slot 25, the null one, is type 33.
static_assert(std::size(kDot1x) == 30);

// udra types 0..7; 6 is unassigned.
constexpr const Layout *kUdra[] = {&L_base,     &L_register, &L_mac_auth, &L_mac_auth,
                                   &L_mac_auth, &L_cp,       nullptr,     &L_eod};

// mac_auth sub-types 0..5.
constexpr const Layout *kSub[] = {&L_query, &L_reply, &L_cap, &L_flush_notify, &L_query, &L_ack_cp};

const Layout *dot1x_layout(uint32_t type) {
  // The range test uses the named first and last types, which together with the assert on the
  // table size keeps the index inside kDot1x.
  return type >= IDR_DOT1X_REG && type <= IDR_DREMO_CP_LIBALIAS_FLUSH ? kDot1x[type - IDR_DOT1X_REG]
                                                                      : nullptr;
}
const Layout *udra_layout(uint32_t type) {
  // An index inside the table can still give nullptr (type 6), which callers handle like an
  // unknown type.
  return type < std::size(kUdra) ? kUdra[type] : nullptr;
}
const Layout *sub_layout(uint32_t sub_type) {
  return sub_type < std::size(kSub) ? kSub[sub_type] : nullptr;
}

// ---- frames -----------------------------------------------------------------

uint32_t encode_frame(const Layout *l, const idr_msg_t *msg, uint8_t *out, uint32_t room) {
  // A message without a body goes out as the bare header with length 0, whatever its type.
  if (!msg->body)
    l = nullptr;
  if (room < IDR_HDR_SIZE) {
    // Too small even for the header: nothing is written, and a sizing pass over the body gives the
    // size to ask for.
    uint32_t body = l ? encode_layout(*l, msg->body, nullptr, 0) : 0;
    return saturate32(uint64_t(IDR_HDR_SIZE) + body);
  }
  // The body is encoded first so its size can go into the header; the length word is the full body
  // size even when the body did not fit, so callers compare the result with room.
  uint32_t body = l ? encode_layout(*l, msg->body, out + IDR_HDR_SIZE, room - IDR_HDR_SIZE) : 0;
  put_be32(out, 0);
  put_be32(out + 4, body);
  put_be32(out + 8, msg->type);
  return saturate32(uint64_t(IDR_HDR_SIZE) + body);
}

// Reads the frame header. Returns 0 when the frame is not whole yet, -1 when
// its length cannot be represented, else the frame length; sets *len.
int32_t frame_length(const uint8_t *in, uint32_t avail, uint32_t *len) {
  // Too few bytes for the header returns 0 and leaves *len untouched.
  if (avail < IDR_HDR_SIZE)
    return 0;
  *len = get_be32(in + 4);
  // Summed in 64 bits: a length of 0xFFFFFFF8 plus 12 exceeds 32 bits and is refused instead of
  // wrapping to 4.
  uint64_t frame = uint64_t(IDR_HDR_SIZE) + *len;
  if (frame > 0xFFFFFFFFu)
    return IDR_ERR_MALFORMED;
  // The whole frame must be present before its length is returned.
  if (frame > avail)
    return 0;
  // The result is signed 32-bit: longer frames cannot be reported.
  if (frame > uint64_t(std::numeric_limits<int32_t>::max()))
    return IDR_ERR_MALFORMED;
  return int32_t(frame);
}

// body is cleared first, so after a failed allocation the free dispatcher finds null and releases
// nothing.
int32_t alloc_body(uint32_t size, idr_msg_t *msg, idr_alloc_fn alloc, void *arg) {
  msg->body = nullptr;
  if (!alloc)
    return IDR_ERR_NOMEM;
  msg->body = alloc(size, arg);
  return msg->body ? 0 : IDR_ERR_NOMEM;
}

} // namespace

extern "C" {

// The record sizes idr_decode_udra_msg allocates for types 1-5 and 7, exported with C linkage.
const uint32_t idr_rtti_sizeof_udra_msg_register = sizeof(idr_udra_msg_register_t);
const uint32_t idr_rtti_sizeof_udra_msg_mac_auth = sizeof(idr_udra_msg_mac_auth_t);
const uint32_t idr_rtti_sizeof_udra_msg_cp = sizeof(idr_udra_msg_cp_t);
const uint32_t idr_rtti_sizeof_udra_msg_eod = sizeof(idr_udra_msg_eod_t);

uint32_t idr_encode_mac_auth_msg(uint32_t sub_type, const void *sub_body, uint8_t *out,
                                 uint32_t room) {
  // A null buffer counts as no room, making the call a pure sizing pass.
  if (!out)
    room = 0;
  // Without a sub-body, or with a sub-type outside 0-5, only the 12-byte header {0, 0, sub_type}
  // is produced.
  const Layout *l = sub_body ? sub_layout(sub_type) : nullptr;
  uint32_t sub = 0;
  // The sub-body is written only when room exceeds the header; a room of exactly 12 gets the
  // header alone.
  if (l)
    sub = encode_layout(*l, sub_body, room > IDR_HDR_SIZE ? out + IDR_HDR_SIZE : nullptr,
                        room > IDR_HDR_SIZE ? room - IDR_HDR_SIZE : 0);
  const uint32_t words[3] = {0, sub, sub_type};
  // Each header word is written only if it fits wholly, as Writer::put does; they come after the
  // body so the length word holds the sub-body's size.
  for (uint32_t i = 0; i < 3; i++)
    if (room >= 4 * (i + 1))
      put_be32(out + 4 * i, words[i]);
  return saturate32(uint64_t(IDR_HDR_SIZE) + sub);
}

int32_t idr_decode_mac_auth_msg(uint32_t *sub_type, void **sub_body, const uint8_t *in,
                                uint32_t avail, idr_alloc_fn alloc, void *arg) {
  *sub_type = kNoSubType;
  uint32_t len = 0;
  // len is the sub-body length; frame is 12 + len, the amount the caller skips.
  int32_t frame = frame_length(in, avail, &len);
  if (frame <= 0)
    return frame;
  *sub_type = get_be32(in + 8);
  // The sub-type is stored before it is checked, so the caller sees which sub-type was refused.
  const Layout *l = sub_layout(*sub_type);
  if (!l)
    return IDR_ERR_TYPE;
  if (!alloc)
    return IDR_ERR_NOMEM;
  // The sub-body goes back through *sub_body as soon as it exists, so after any later failure the
  // caller can still release it.
  if (!(*sub_body = alloc(l->rec_size, arg)))
    return IDR_ERR_NOMEM;
  int32_t n = decode_layout(*l, *sub_body, in + IDR_HDR_SIZE, len, alloc, arg);
  if (n < 0)
    return n;
  // The sub-body must fill its length exactly, final padding included; anything else is malformed.
  return uint32_t(n) == len ? frame : IDR_ERR_MALFORMED;
}

void idr_free_mac_auth_msg(uint32_t sub_type, void *sub_body, idr_release_fn release, void *arg) {
  // Sub-bodies hold only fixed members, so releasing the block frees everything; a sub-type
  // outside 0-5, such as 0xFFFFFFFF, releases nothing.
  if (sub_body && sub_layout(sub_type))
    release(sub_body, arg);
}

uint32_t idr_encode_dot1x_msg(const idr_msg_t *msg, uint8_t *out, uint32_t room) {
  // Types outside 8-37, and 33, give no layout, so encode_frame sends the header alone.
  return encode_frame(dot1x_layout(msg->type), msg, out, room);
}

uint32_t idr_encode_udra_msg(const idr_msg_t *msg, uint8_t *out, uint32_t room) {
  return encode_frame(udra_layout(msg->type), msg, out, room);
}

int32_t idr_decode_dot1x_msg(idr_msg_t *msg, const uint8_t *in, uint32_t avail, idr_alloc_fn alloc,
                             void *arg) {
  // Reset first so that on an incomplete or refused header the free dispatcher finds no layout and
  // leaves msg->body alone.
  msg->type = kNoSubType;
  uint32_t len = 0;
  int32_t frame = frame_length(in, avail, &len);
  if (frame <= 0)
    return frame;
  msg->type = get_be32(in + 8);
  const Layout *l = dot1x_layout(msg->type);
  if (!l)
    return frame; // unassigned or foreign type: skipped whole
  // The body is attached to msg before its members are decoded, so free can release it after any
  // later failure.
  if (int32_t rc = alloc_body(l->rec_size, msg, alloc, arg))
    return rc;
  int32_t n = decode_layout(*l, msg->body, in + IDR_HDR_SIZE, len, alloc, arg);
  if (n == IDR_ERR_TYPE)
    n = int32_t(len);
  if (n < 0)
    return n;
  // Success needs the decoded position, final padding included, to equal the header's length; the
  // frame length returned is what the caller advances by.
  return uint32_t(n) == len ? frame : IDR_ERR_MALFORMED;
}

int32_t idr_decode_udra_msg(idr_msg_t *msg, const uint8_t *in, uint32_t avail, idr_alloc_fn alloc,
                            void *arg) {
  msg->type = kNoSubType;
  uint32_t len = 0;
  int32_t frame = frame_length(in, avail, &len);
  if (frame <= 0)
    return frame;
  msg->type = get_be32(in + 8);
  // Unlike dot1x, an unknown udra type, including 6, is refused with IDR_ERR_TYPE instead of being
  // skipped.
  const Layout *l = udra_layout(msg->type);
  if (!l)
    return IDR_ERR_TYPE;
  // Types 1-5 and 7 allocate the exported idr_rtti_sizeof sizes, type 0 the layout's own size;
  // decode_layout then zeroes rec_size bytes of the body.
  uint32_t size = l->rec_size;
  switch (msg->type) {
  case IDR_UDRA_REGISTER:
    size = idr_rtti_sizeof_udra_msg_register;
    break;
  case IDR_UDRA_MAC_AUTH_2:
  case IDR_UDRA_MAC_AUTH_3:
  case IDR_UDRA_MAC_AUTH_4:
    size = idr_rtti_sizeof_udra_msg_mac_auth;
    break;
  case IDR_UDRA_CP:
    size = idr_rtti_sizeof_udra_msg_cp;
    break;
  case IDR_UDRA_EOD:
    size = idr_rtti_sizeof_udra_msg_eod;
    break;
  default:
    break;
  }
  if (int32_t rc = alloc_body(size, msg, alloc, arg))
    return rc;
  int32_t n = decode_layout(*l, msg->body, in + IDR_HDR_SIZE, len, alloc, arg);
  if (n < 0)
    return n;
  return uint32_t(n) == len ? frame : IDR_ERR_MALFORMED;
}

void idr_free_dot1x_msg(idr_msg_t *msg, idr_release_fn release, void *arg) {
  // The type the decoder left picks the layout, so msg->type must stay unchanged between decode
  // and free; an unknown or sentinel type releases nothing.
  const Layout *l = dot1x_layout(msg->type);
  if (!l || !msg->body)
    return;
  // Variable parts are released first, while the body that points to them is still valid.
  free_layout(*l, msg->body, release, arg);
  release(msg->body, arg);
}

void idr_free_udra_msg(idr_msg_t *msg, idr_release_fn release, void *arg) {
  const Layout *l = udra_layout(msg->type);
  if (!l || !msg->body)
    return;
  free_layout(*l, msg->body, release, arg);
  release(msg->body, arg);
}

// With no fields after the base this always returns 12.
uint32_t idr_encode_udra_msg_base(const idr_msg_base_t *rec, uint8_t *out, uint32_t room) {
  return encode_layout(L_base, rec, out, room);
}

// Each generated encoder writes only the body, without the 12-byte frame header, and returns the
// body size needed.
#define IDR_ENCODER(fn, T, layout)                                                                 \
  uint32_t fn(const T *rec, uint8_t *out, uint32_t room) {                                         \
    return encode_layout(layout, rec, out, room);                                                  \
  }

// The mac_auth sub-body encoders here write no nested header; idr_encode_mac_auth_msg adds that
// header around the same layouts.
IDR_ENCODER(idr_encode_udra_msg_register, idr_udra_msg_register_t, L_register)
IDR_ENCODER(idr_encode_udra_msg_mac_auth, idr_udra_msg_mac_auth_t, L_mac_auth)
IDR_ENCODER(idr_encode_udra_msg_cp, idr_udra_msg_cp_t, L_cp)
IDR_ENCODER(idr_encode_udra_msg_eod, idr_udra_msg_eod_t, L_eod)
IDR_ENCODER(idr_encode_mac_auth_query, idr_mac_auth_query_t, L_query)
IDR_ENCODER(idr_encode_mac_auth_reply, idr_mac_auth_reply_t, L_reply)
IDR_ENCODER(idr_encode_mac_auth_cap, idr_mac_auth_cap_t, L_cap)
IDR_ENCODER(idr_encode_mac_flush_notify, idr_mac_flush_notify_t, L_flush_notify)
IDR_ENCODER(idr_encode_udra_msg_ack_cp_entry, idr_udra_msg_ack_cp_entry_t, L_ack_cp)
IDR_ENCODER(idr_encode_dot1x_msg_reg, idr_dot1x_msg_reg_t, L_reg)
IDR_ENCODER(idr_encode_dot1x_msg_login, idr_dot1x_msg_login_t, L_login)
IDR_ENCODER(idr_encode_dot1x_msg_logout, idr_dot1x_msg_logout_t, L_logout)
IDR_ENCODER(idr_encode_dot1x_msg_auth_status, idr_dot1x_msg_auth_status_t, L_auth_status)
IDR_ENCODER(idr_encode_dot1x_msg_rx_if, idr_dot1x_msg_rx_if_t, L_rx_if)
IDR_ENCODER(idr_encode_dot1x_msg_ic_info, idr_dot1x_msg_ic_info_t, L_ic_info)
IDR_ENCODER(idr_encode_dot1x_msg_pre_login_status, idr_dot1x_msg_pre_login_status_t, L_pre_login)
IDR_ENCODER(idr_encode_dot1x_msg_cp_libalias_delete, idr_dot1x_msg_cp_libalias_delete_t, L_cp_del)
IDR_ENCODER(idr_encode_dot1x_msg_client_type, idr_dot1x_msg_client_type_t, L_client_type)
IDR_ENCODER(idr_encode_dot1x_msg_add_auth_table, idr_dot1x_msg_add_auth_table_t, L_add_auth)
IDR_ENCODER(idr_encode_dot1x_msg_ic_conn_change, idr_dot1x_msg_ic_conn_change_t, L_conn_change)
IDR_ENCODER(idr_encode_dot1x_msg_reconcile_state, idr_dot1x_msg_reconcile_state_t, L_reconcile)
IDR_ENCODER(idr_encode_dot1x_msg_session_force_add_ack, idr_dot1x_msg_session_force_add_ack_t,
            L_force_ack)
IDR_ENCODER(idr_encode_dot1x_msg_get_session_state, idr_dot1x_msg_get_session_state_t, L_get_state)
IDR_ENCODER(idr_encode_dot1x_msg_session_add_failed, idr_dot1x_msg_session_add_failed_t,
            L_add_failed)
IDR_ENCODER(idr_encode_dot1x_msg_session_force_add, idr_dot1x_msg_session_force_add_t, L_force_add)
IDR_ENCODER(idr_encode_dot1x_msg_session_removed, idr_dot1x_msg_session_removed_t, L_removed)
IDR_ENCODER(idr_encode_dot1x_msg_ic_session_removed, idr_dot1x_msg_ic_session_removed_t,
            L_ic_removed)
IDR_ENCODER(idr_encode_dot1x_msg_session_state, idr_dot1x_msg_session_state_t, L_sess_state)
IDR_ENCODER(idr_encode_dot1x_dremd_msg_mac_learn_query, idr_dot1x_dremd_msg_mac_learn_query_t,
            L_learn_q)
IDR_ENCODER(idr_encode_dot1x_dremd_msg_mac_learn_response, idr_dot1x_dremd_msg_mac_learn_response_t,
            L_learn_r)
IDR_ENCODER(idr_encode_dot1x_dremd_msg_mac_ifbd_response, idr_dot1x_dremd_msg_mac_ifbd_response_t,
            L_ifbd)
IDR_ENCODER(idr_encode_dot1x_dremd_msg_mac_delete, idr_dot1x_dremd_msg_mac_delete_t, L_mac_del)
IDR_ENCODER(idr_encode_dot1x_dremd_msg_mac_flush, idr_dot1x_dremd_msg_mac_flush_t, L_mac_flush)
IDR_ENCODER(idr_encode_dot1x_dremd_msg_native_vlan, idr_dot1x_dremd_msg_native_vlan_t,
            L_native_vlan)
IDR_ENCODER(idr_encode_dot1x_dremo_msg_http_ip_notify, idr_dot1x_dremo_msg_http_ip_notify_t,
            L_notify)
IDR_ENCODER(idr_encode_dot1x_dremo_msg_http_ip_notify_ack, idr_dot1x_dremo_msg_http_ip_notify_ack_t,
            L_notify_ack)
IDR_ENCODER(idr_encode_dot1x_dremo_msg_cp_libalias_delete, idr_dot1x_dremo_msg_cp_libalias_delete_t,
            L_dremo_del)
IDR_ENCODER(idr_encode_dot1x_dremo_msg_cp_libalias_flush, idr_dot1x_dremo_msg_cp_libalias_flush_t,
            L_dremo_flush)

} // extern "C"
