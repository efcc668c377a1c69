// Index tables. A 16-bit index splits into group (bits 15-12), level-two entry
// (11-6) and leaf slot (5-0); a group's blocks exist exactly while they may
// hold entries, and it16_count[g] counts the non-empty slots of group g. A
// 32-bit table keeps one 16-bit sub-table per high half in use; a sub-table is
// destroyed as soon as it holds nothing, so the top table's high-water mark
// always names the highest high half in use.
#include "itable.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kFan = 64;    // pointers per block
constexpr uint32_t kGroups = 16; // groups of 4096 indices
constexpr uint32_t kGroupSpan = 4096;
constexpr uint32_t kFull16 = 65536;

constexpr uint32_t group_of(uint32_t x) {
  return x >> 12;
}
constexpr uint32_t mid_of(uint32_t x) {
  return (x >> 6) & (kFan - 1);
}
constexpr uint32_t leaf_of(uint32_t x) {
  return x & (kFan - 1);
}

void *zalloc(itable16_t *t, size_t n) {
  void *p = t->it16_alloc(t->it16_arg, n);
  if (p)
    std::memset(p, 0, n);
  return p;
}

// The slot of x, or nullptr when a block on the way is missing.
void **slot_of(const itable16_t *t, uint32_t x) {
  void ***mid = t->it16_dir[group_of(x)];
  if (!mid)
    return nullptr;
  void **leaf = mid[mid_of(x)];
  return leaf ? &leaf[leaf_of(x)] : nullptr;
}

// The pointer at x, or nullptr (also for a null table). The exported lookups
// and every step through a 32-bit table's top go through it: an exported
// function may be interposed in a shared object, so the compiler never
// inlines one into another, and a 32-bit lookup made two such calls.
inline void *find16(const itable16_t *t, uint32_t x) {
  if (!t)
    return nullptr;
  void **slot = slot_of(t, x);
  return slot ? *slot : nullptr;
}

// The slot of x, allocating missing blocks; nullptr when an allocation fails
// (blocks already allocated stay attached).
void **make_slot(itable16_t *t, uint32_t x) {
  void ***&mid = t->it16_dir[group_of(x)];
  if (!mid && !(mid = static_cast<void ***>(zalloc(t, kFan * sizeof(void **)))))
    return nullptr;
  void **&leaf = mid[mid_of(x)];
  if (!leaf && !(leaf = static_cast<void **>(zalloc(t, kFan * sizeof(void *)))))
    return nullptr;
  return &leaf[leaf_of(x)];
}

void count_change(itable16_t *t, uint32_t x, const void *old, const void *now) {
  if (!old && now)
    t->it16_count[group_of(x)]++;
  if (old && !now)
    t->it16_count[group_of(x)]--;
}

// Releases group g's leaf blocks and level-two block; returns its non-empty slots.
uint32_t release_group(itable16_t *t, uint32_t g) {
  uint32_t n = 0;
  void ***mid = t->it16_dir[g];
  if (!mid)
    return 0;
  for (uint32_t m = 0; m < kFan; m++) {
    if (!mid[m])
      continue;
    for (uint32_t s = 0; s < kFan; s++)
      n += mid[m][s] != nullptr;
    t->it16_free(t->it16_arg, mid[m]);
  }
  t->it16_free(t->it16_arg, mid);
  t->it16_dir[g] = nullptr;
  t->it16_count[g] = 0;
  return n;
}

int store16(itable16_t *t, void *ptr, uint32_t x) {
  void **slot = make_slot(t, x);
  if (!slot)
    return ITABLE_ENOMEM;
  count_change(t, x, *slot, ptr);
  *slot = ptr;
  if (x >= t->it16_next)
    t->it16_next = x + 1;
  return ITABLE_OK;
}

// Indices a search for a free slot may hand out: below the high-water mark
// and below the limit (a limit lowered under stored entries must still hold).
uint32_t scan_bound(const itable16_t *t) {
  return t->it16_next < t->it16_limit ? t->it16_next : t->it16_limit;
}

// The leaf block that holds index x; nullptr when it or its group's block was
// never made, with x moved to the first index past what is missing.
void **leaf_or_skip(const itable16_t *t, uint32_t &x) {
  void ***mid = t->it16_dir[group_of(x)];
  if (!mid) {
    x = (group_of(x) + 1) * kGroupSpan;
    return nullptr;
  }
  void **leaf = mid[mid_of(x)];
  if (!leaf)
    x = (x | (kFan - 1)) + 1;
  return leaf;
}

// First empty slot below the bound inside existing blocks; kFull16 when none.
uint32_t find_hole_existing(const itable16_t *t) {
  const uint32_t bound = scan_bound(t);
  for (uint32_t x = 0; x < bound;) {
    void **leaf = leaf_or_skip(t, x);
    if (!leaf)
      continue;
    if (!leaf[leaf_of(x)])
      return x;
    x++;
  }
  return kFull16;
}

// First index below the bound whose slot is empty or not yet allocated.
uint32_t find_hole_any(const itable16_t *t) {
  const uint32_t bound = scan_bound(t);
  for (uint32_t x = 0; x < bound; x++) {
    void **slot = slot_of(t, x);
    if (!slot || !*slot)
      return x;
  }
  return kFull16;
}

itable16_t *sub_of(const itable32_t *t, uint32_t high) {
  return static_cast<itable16_t *>(find16(t->it32_top, uint16_t(high)));
}

void drop_sub(itable32_t *t, uint32_t high) {
  const uint16_t h = uint16_t(high);
  itable16_destroy(sub_of(t, high));
  itable16_remove(t->it32_top, &h);
}

// Creates the sub-table of high half h; nullptr when h lies above the limit's
// high half or an allocation fails.
itable16_t *create_sub(itable32_t *t, uint32_t h) {
  if (h > (t->it32_limit >> 16))
    return nullptr;
  itable16_t *s = itable16_create(t->it32_alloc, t->it32_free, t->it32_arg);
  if (!s)
    return nullptr;
  const uint16_t hh = uint16_t(h);
  if (itable16_insert(t->it32_top, s, &hh) != ITABLE_OK) {
    itable16_destroy(s);
    return nullptr;
  }
  s->it16_reuse = t->it32_reuse;
  if (h == (t->it32_limit >> 16))
    s->it16_limit = (t->it32_limit & 0xFFFF) + 1;
  return s;
}

void raise_next(itable32_t *t, uint32_t i) {
  // i + 1 wraps to 0 for the last index, which never raises the mark.
  if (i + 1 > t->it32_next)
    t->it32_next = i + 1;
}

} // namespace

extern "C" {

void *itable_def_alloc(void *, size_t size) {
  return std::malloc(size);
}
void itable_def_free(void *, void *ptr) {
  std::free(ptr);
}

// ---- 16-bit tables -----------------------------------------------------------

itable16_t *itable16_create(itable_alloc_fn alloc, itable_free_fn release, void *arg) {
  auto *t = static_cast<itable16_t *>(alloc(arg, sizeof(itable16_t)));
  if (!t)
    return nullptr;
  std::memset(t, 0, sizeof *t);
  t->it16_limit = kFull16;
  t->it16_alloc = alloc;
  t->it16_free = release;
  t->it16_arg = arg;
  return t;
}

itable16_t *itable16_create_default(void) {
  return itable16_create(itable_def_alloc, itable_def_free, nullptr);
}

void itable16_set_limit(itable16_t *t, uint32_t limit) {
  if (t && limit >= 1 && limit <= kFull16)
    t->it16_limit = limit;
}

void itable16_set_reuse(itable16_t *t, uint8_t reuse) {
  if (t)
    t->it16_reuse = reuse;
}

int itable16_insert(itable16_t *t, void *ptr, const uint16_t *index) {
  if (*index >= t->it16_limit)
    return ITABLE_ELIMIT;
  return store16(t, ptr, *index);
}

int itable16_append(itable16_t *t, void *ptr, uint16_t *out) {
  const uint32_t x = t->it16_next;
  if (x >= t->it16_limit)
    return ITABLE_ENOMEM;
  if (int rc = store16(t, ptr, x))
    return rc;
  *out = uint16_t(x);
  return ITABLE_OK;
}

int itable16_add(itable16_t *t, void *ptr, uint16_t *out) {
  if (t->it16_reuse) {
    const uint32_t x = find_hole_existing(t);
    if (x != kFull16) {
      if (int rc = store16(t, ptr, x))
        return rc;
      *out = uint16_t(x);
      return ITABLE_OK;
    }
  }
  if (t->it16_next < t->it16_limit)
    return itable16_append(t, ptr, out);
  // At the limit: fill the first hole, allocating the blocks it needs. In reuse
  // mode this also finds holes in groups that were released.
  const uint32_t x = find_hole_any(t);
  if (x == kFull16)
    return ITABLE_ENOMEM;
  if (int rc = store16(t, ptr, x))
    return rc;
  *out = uint16_t(x);
  return ITABLE_OK;
}

void *itable16_replace(itable16_t *t, const uint16_t *index, void *ptr) {
  const uint32_t x = *index;
  void **slot = slot_of(t, x);
  if (!slot || x >= t->it16_next)
    return nullptr;
  void *old = *slot;
  count_change(t, x, old, ptr);
  *slot = ptr;
  return old;
}

void *itable16_lookup(const itable16_t *t, const uint16_t *index) {
  return find16(t, *index);
}

void itable16_remove(itable16_t *t, const uint16_t *index) {
  const uint32_t x = *index;
  void **slot = slot_of(t, x);
  if (!slot || !*slot)
    return;
  *slot = nullptr;
  const uint32_t g = group_of(x);
  if (--t->it16_count[g] <= 0)
    release_group(t, g);
  if (t->it16_next != x + 1)
    return;
  // x was the highest index: find the highest one left, from the top of x's group down.
  for (int32_t gg = int32_t(g); gg >= 0; gg--) {
    void ***mid = t->it16_dir[gg];
    if (!mid)
      continue;
    for (int32_t m = kFan - 1; m >= 0; m--) {
      if (!mid[m])
        continue;
      for (int32_t s = kFan - 1; s >= 0; s--) {
        if (mid[m][s]) {
          t->it16_next = uint32_t(gg) * kGroupSpan + uint32_t(m) * kFan + uint32_t(s) + 1;
          return;
        }
      }
    }
  }
  t->it16_next = 0;
}

void *itable16_getnext(const itable16_t *t, const uint16_t *index, uint16_t *out) {
  uint32_t x = index ? uint32_t(*index) + 1 : 0;
  while (x < t->it16_next) {
    void **leaf = leaf_or_skip(t, x);
    if (!leaf)
      continue;
    if (void *p = leaf[leaf_of(x)]) {
      if (out)
        *out = uint16_t(x);
      return p;
    }
    x++;
  }
  return nullptr;
}

uint32_t itable16_destroy(itable16_t *t) {
  if (!t)
    return 0;
  uint32_t n = 0;
  for (uint32_t g = 0; g < kGroups; g++)
    n += release_group(t, g);
  t->it16_free(t->it16_arg, t);
  return n;
}

// ---- 32-bit tables -----------------------------------------------------------

itable32_t *itable32_create_ex(itable_alloc_fn alloc, itable_free_fn release, void *arg) {
  auto *t = static_cast<itable32_t *>(alloc(arg, sizeof(itable32_t)));
  if (!t)
    return nullptr;
  std::memset(t, 0, sizeof *t);
  t->it32_limit = 0xFFFFFFFFu;
  t->it32_alloc = alloc;
  t->it32_free = release;
  t->it32_arg = arg;
  if (!(t->it32_top = itable16_create(alloc, release, arg))) {
    release(arg, t);
    return nullptr;
  }
  return t;
}

itable32_t *itable32_create(void) {
  return itable32_create_ex(itable_def_alloc, itable_def_free, nullptr);
}

void itable32_set_limit(itable32_t *t, uint32_t limit) {
  if (!t || limit == 0)
    return;
  if (t->it32_limit != 0xFFFFFFFFu)
    if (itable16_t *s = sub_of(t, t->it32_limit >> 16))
      itable16_set_limit(s, kFull16);
  if (itable16_t *s = sub_of(t, limit >> 16))
    itable16_set_limit(s, (limit & 0xFFFF) + 1);
  t->it32_limit = limit;
}

void itable32_set_reuse(itable32_t *t, uint8_t reuse) {
  if (!t || t->it32_reuse == reuse)
    return;
  t->it32_reuse = reuse;
  uint16_t h = 0;
  for (void *p = itable16_getnext(t->it32_top, nullptr, &h); p;
       p = itable16_getnext(t->it32_top, &h, &h))
    static_cast<itable16_t *>(p)->it16_reuse = reuse;
}

int itable32_insert(itable32_t *t, void *ptr, const uint32_t *index) {
  const uint32_t i = *index;
  if (i > t->it32_limit)
    return ITABLE_ELIMIT;
  itable16_t *s = sub_of(t, i >> 16);
  const bool fresh = !s;
  if (fresh && !(s = create_sub(t, i >> 16)))
    return ITABLE_ENOMEM;
  const uint16_t low = uint16_t(i);
  if (int rc = itable16_insert(s, ptr, &low)) {
    // A sub-table created for nothing would make the top table's high-water
    // mark name an empty high half.
    if (fresh)
      drop_sub(t, i >> 16);
    return rc;
  }
  raise_next(t, i);
  return ITABLE_OK;
}

int itable32_add(itable32_t *t, void *ptr, uint32_t *out) {
  const uint32_t limit_high = t->it32_limit >> 16;
  const uint32_t start = t->it32_reuse ? 0 : t->it32_next >> 16;
  uint32_t h = start;
  do {
    itable16_t *s = sub_of(t, h);
    uint16_t low = 0;
    if (s) {
      // Sub-tables above the limit (left from before it was lowered) hand out nothing.
      if (h <= limit_high) {
        int rc = itable16_add(s, ptr, &low);
        if (rc == ITABLE_OK) {
          *out = h << 16 | low;
          raise_next(t, *out);
          return ITABLE_OK;
        }
        if (rc != ITABLE_ENOMEM)
          return rc;
      }
    } else {
      if (!(s = create_sub(t, h)))
        return ITABLE_ENOMEM;
      if (itable16_add(s, ptr, &low) != ITABLE_OK) {
        drop_sub(t, h);
        return ITABLE_ENOMEM;
      }
      *out = h << 16 | low;
      raise_next(t, *out);
      return ITABLE_OK;
    }
    h = (h + 1) & 0xFFFF;
  } while (h != start);
  return ITABLE_ENOMEM;
}

void *itable32_replace(itable32_t *t, const uint32_t *index, void *ptr) {
  // A missing sub-table has no used range, so nothing would be stored in it:
  // it is not created just to answer NULL.
  itable16_t *s = sub_of(t, *index >> 16);
  if (!s)
    return nullptr;
  const uint16_t low = uint16_t(*index);
  return itable16_replace(s, &low, ptr);
}

void *itable32_lookup(const itable32_t *t, const uint32_t *index) {
  if (!t)
    return nullptr;
  const uint32_t i = *index;
  return find16(sub_of(t, i >> 16), uint16_t(i));
}

void itable32_remove(itable32_t *t, const uint32_t *index) {
  const uint32_t i = *index;
  itable16_t *s = sub_of(t, i >> 16);
  if (!s)
    return;
  const uint16_t low = uint16_t(i);
  itable16_remove(s, &low);
  if (s->it16_next == 0)
    drop_sub(t, i >> 16);
  if (t->it32_next != i + 1)
    return;
  const uint32_t top_next = t->it32_top->it16_next;
  if (top_next == 0) {
    t->it32_next = 0;
    return;
  }
  const uint32_t high = top_next - 1;
  t->it32_next = (high << 16) + sub_of(t, high)->it16_next;
}

void *itable32_getnext(const itable32_t *t, const uint32_t *index, uint32_t *out) {
  uint16_t h = 0, low = 0;
  itable16_t *s = nullptr;
  if (index) {
    h = uint16_t(*index >> 16);
    low = uint16_t(*index);
    if ((s = sub_of(t, h))) {
      if (void *p = itable16_getnext(s, &low, &low)) {
        if (out)
          *out = uint32_t(h) << 16 | low;
        return p;
      }
    }
    s = static_cast<itable16_t *>(itable16_getnext(t->it32_top, &h, &h));
  } else {
    s = static_cast<itable16_t *>(itable16_getnext(t->it32_top, nullptr, &h));
  }
  for (; s; s = static_cast<itable16_t *>(itable16_getnext(t->it32_top, &h, &h))) {
    if (void *p = itable16_getnext(s, nullptr, &low)) {
      if (out)
        *out = uint32_t(h) << 16 | low;
      return p;
    }
  }
  return nullptr;
}

uint32_t itable32_destroy(itable32_t *t) {
  if (!t)
    return 0;
  uint32_t n = 0;
  uint16_t h = 0;
  for (void *p = itable16_getnext(t->it32_top, nullptr, &h); p;
       p = itable16_getnext(t->it32_top, &h, &h))
    n += itable16_destroy(static_cast<itable16_t *>(p));
  itable16_destroy(t->it32_top);
  t->it32_top = nullptr;
  t->it32_free(t->it32_arg, t);
  return n;
}

} // extern "C"
