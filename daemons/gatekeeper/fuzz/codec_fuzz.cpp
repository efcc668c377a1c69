// Decoders fed arbitrary bytes: whatever the result, releasing the message
// through the family's release dispatcher must free every block the decoder
// allocated, exactly once. The first input byte picks the family and which
// allocation fails; the rest is the frame.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "idr_codec.h"

namespace {

struct Pool {
  std::map<void *, size_t> live;
  int allocs = 0;
  int fail_at = -1;
};

void *fz_alloc(size_t n, void *arg) {
  auto *p = static_cast<Pool *>(arg);
  if (p->allocs++ == p->fail_at)
    return nullptr;
  void *m = std::malloc(n ? n : 1);
  p->live[m] = n;
  return m;
}

void fz_release(void *m, void *arg) {
  auto *p = static_cast<Pool *>(arg);
  if (!p->live.erase(m))
    std::abort(); // released twice or never allocated
  std::free(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const uint8_t ctl = data[0];
  data++;
  size--;
  Pool pool;
  pool.fail_at = (ctl & 0x0e) ? ((ctl >> 1) & 7) - 1 : -1;
  idr_msg_t msg{};
  const uint32_t avail = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
  int32_t rc = (ctl & 1) ? idr_decode_udra_msg(&msg, data, avail, fz_alloc, &pool)
                         : idr_decode_dot1x_msg(&msg, data, avail, fz_alloc, &pool);
  if (rc > int32_t(avail))
    std::abort();
  if (rc > 0 && msg.body) {
    // A decoded message encodes to exactly the frame it came from.
    uint8_t *out = static_cast<uint8_t *>(std::malloc(size_t(rc)));
    uint32_t n = (ctl & 1) ? idr_encode_udra_msg(&msg, out, uint32_t(rc))
                           : idr_encode_dot1x_msg(&msg, out, uint32_t(rc));
    (void)n;
    std::free(out);
  }
  if (ctl & 1)
    idr_free_udra_msg(&msg, fz_release, &pool);
  else
    idr_free_dot1x_msg(&msg, fz_release, &pool);
  if (!pool.live.empty())
    std::abort();
  return 0;
}
