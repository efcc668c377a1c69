// The LED message's TLV encoding (see led_state_tlv.h).
#include "led_state_tlv.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kTlvHeader = 4; // tag and length, 16 bits each
constexpr size_t kStateLen = sizeof(uint32_t);

// Big-endian: 0x0104 is written as bytes 01 04.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// High half first, so the 32-bit value is big-endian as well.
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const uint8_t *p) {
  return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2);
}

} // namespace

extern "C" int tlv_encode_orbend_msg_led_state_0(const orbend_msg_led_state *msg, int flags,
                                                 uint8_t *buf, size_t size) {
  if (msg == nullptr || flags != 0) {
    errno = EINVAL;
    return -1;
  }
  constexpr size_t need = kTlvHeader + kStateLen;
  // A NULL buffer asks only for the length: 8 bytes.
  if (buf == nullptr)
    return static_cast<int>(need);
  if (size < need) {
    errno = EMSGSIZE;
    return -1;
  }
  // State 3 encodes as 00 01 00 04 00 00 00 03.
  put16(buf, ORBEND_LED_TLV_STATE);
  put16(buf + 2, kStateLen);
  put32(buf + kTlvHeader, msg->led_state);
  return static_cast<int>(need);
}

extern "C" int tlv_decode_orbend_msg_led_state_0(const uint8_t *data, size_t len,
                                                 orbend_msg_led_state *msg) {
  if (data == nullptr || msg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Zeroing first leaves the reserved words at 0. On error, msg may already be zeroed.
  std::memset(msg, 0, sizeof *msg);
  bool found = false;
  size_t at = 0;
  while (at < len) {
    // Fewer than 4 bytes left cannot hold a tag and a length.
    if (len - at < kTlvHeader) {
      errno = EINVAL;
      return -1;
    }
    uint16_t tag = get16(data + at);
    uint16_t vlen = get16(data + at + 2);
    at += kTlvHeader;
    // The value would run past the end of the data.
    if (len - at < vlen) {
      errno = EINVAL;
      return -1;
    }
    // Other tags are skipped. If the state TLV appears twice, the last one wins.
    if (tag == ORBEND_LED_TLV_STATE) {
      if (vlen != kStateLen) {
        errno = EINVAL;
        return -1;
      }
      msg->led_state = get32(data + at);
      found = true;
    }
    at += vlen;
  }
  // Input with no state TLV, including empty input, is rejected.
  if (!found) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}
