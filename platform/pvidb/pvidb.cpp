// Platform variables in the shared value store. Reads convert integers to the
// width the caller's buffer gives, since callers read the same variable as a
// byte, a word or a 64-bit value depending on its use.
#include "pvidb.h"

#include "store_file.h"
#include "sysctl_store.h"

#include <cerrno>
#include <cstring>

namespace {

using tavix::store::Ns;

// The range of a size-byte two's-complement value is -2^(8*size-1) up to 2^(8*size-1) - 1; for
// size 1 the limit is 128, so -3 fits and 200 does not. Size 8 returns first because every int64_t
// fits.
bool fits_signed(int64_t v, size_t size) {
  if (size == 8)
    return true;
  int64_t lim = int64_t{1} << (size * 8 - 1);
  return v >= -lim && v < lim;
}

bool fits_unsigned(uint64_t v, size_t size) {
  // Size 8 is tested first because shifting a 64-bit value by 64 is undefined.
  return size == 8 || v < (uint64_t{1} << (size * 8));
}

// Keeps the prefix with its dot, so "httpd.x" matches "httpd." but "httpdx.y" does not. Every
// stored name is scanned until one matches.
bool group_known(std::string_view key) {
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos)
    return false;
  std::string prefix(key.substr(0, dot + 1));
  for (const auto &n : tavix::store::list(Ns::pvidb))
    if (n.compare(0, prefix.size(), prefix) == 0)
      return true;
  return false;
}

} // namespace

extern "C" int pvidb_get_value(const char *key, void *buf, size_t size) {
  if (key == nullptr || buf == nullptr || !tavix::store::valid_name(key))
    return PVIDB_ERR_INVAL;
  tavix::store::Entry e;
  int r = tavix::store::read(Ns::pvidb, key, e);
  // An absent key still needs the group check to tell PVIDB_NOT_PRESENT from PVIDB_NO_ENTRY.
  if (r == ENOENT)
    return group_known(key) ? PVIDB_NOT_PRESENT : PVIDB_NO_ENTRY;
  if (r != 0)
    return PVIDB_ERR_STORE;
  int w = tavix::store::kind_width(e.kind);
  // Width 0 marks a value that is copied as stored; the size check comes first, so a value that is
  // too long leaves the buffer untouched.
  if (w == 0) {
    if (e.value.size() > size)
      return PVIDB_ERR_SIZE;
    std::memcpy(buf, e.value.data(), e.value.size());
    return PVIDB_OK;
  }
  if (size != 1 && size != 2 && size != 4 && size != 8)
    return PVIDB_ERR_SIZE;
  bool is_signed =
      e.kind == SYSCTL_KIND_INT || e.kind == SYSCTL_KIND_LONG || e.kind == SYSCTL_KIND_S64;
  uint64_t bits;
  // A 4-byte signed value is sign-extended, so -3 stored as 0xFFFFFFFD becomes -3 in 64 bits and
  // then fits a 1-byte buffer.
  if (w == 4) {
    uint32_t u;
    std::memcpy(&u, e.value.data(), 4);
    bits = is_signed ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(u)}) : u;
  } else {
    std::memcpy(&bits, e.value.data(), 8);
  }
  // The range check comes before any write, which keeps the buffer unchanged on failure; uint64
  // 0x100000000 into 4 bytes fails here.
  if (is_signed ? !fits_signed(static_cast<int64_t>(bits), size) : !fits_unsigned(bits, size))
    return PVIDB_ERR_SIZE;
  // After the check, truncating to the buffer width keeps the value: -3 into 1 byte is 0xFD.
  switch (size) {
  case 1: {
    uint8_t v = static_cast<uint8_t>(bits);
    std::memcpy(buf, &v, 1);
    break;
  }
  case 2: {
    uint16_t v = static_cast<uint16_t>(bits);
    std::memcpy(buf, &v, 2);
    break;
  }
  case 4: {
    uint32_t v = static_cast<uint32_t>(bits);
    std::memcpy(buf, &v, 4);
    break;
  }
  default:
    std::memcpy(buf, &bits, 8);
  }
  return PVIDB_OK;
}

extern "C" int pvidb_set_value(const char *key, int kind, const void *value, size_t len) {
  // A NULL key gives EINVAL without touching the store; any store error number is passed on in
  // errno.
  int r = key == nullptr ? EINVAL : tavix::store::write(Ns::pvidb, key, kind, 0, value, len);
  if (r != 0) {
    errno = r;
    return -1;
  }
  return 0;
}

extern "C" int pvidb_remove_value(const char *key) {
  int r = key == nullptr ? EINVAL : tavix::store::remove(Ns::pvidb, key);
  if (r != 0) {
    errno = r;
    return -1;
  }
  return 0;
}

extern "C" int pvidb_fixture_load(const char *path, char *err, size_t errlen) {
  return tavix::store::fixture_load(Ns::pvidb, path, err, errlen);
}
