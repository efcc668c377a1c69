// bus_dma(9) and pmap_mapdev over real anonymous memory with addresses from
// a fake physical space (kern/bus_dma.h). The physical space is a sorted
// list of live ranges searched first-fit for an aligned gap; every call can
// be made to fail; live tags, maps, memory and mappings are counted.
#include <pthread.h>
#include <sys/mman.h>

#include <kern/bus_dma.h>
#include <kern/malloc.h>
#include <kern/systm.h>

MALLOC_DEFINE(M_BUSDMA, "busdma", "bus_dma tags and maps");

// A tag's refs counts its child tags and its maps; bus_dma_tag_destroy answers EBUSY while it is
// nonzero.
struct bus_dma_tag {
  struct bus_dma_tag *parent;
  bus_size_t alignment;
  bus_addr_t lowaddr, highaddr;
  bus_size_t maxsize;
  int refs; // children and maps
};

struct bus_dmamap {
  struct bus_dma_tag *tag;
  void *vaddr;
  vm_paddr_t paddr;
  bus_size_t size;
  int loaded;
};

namespace {

// Addresses handed out by find_gap are never below kPhysBase, and every allocation ends at or
// before kPhysEnd.
constexpr vm_paddr_t kPhysBase = 0x100000000ULL;
constexpr vm_paddr_t kPhysEnd = 0x1000000000ULL;

// One live physical range: kind 0 comes from bus_dmamem_alloc and kind 1 from pmap_mapdev.
// drop_range finds the range by va, so each va must be unique.
struct range {
  vm_paddr_t start, size;
  void *va; // mapping or memory
  int kind; // 0 memory, 1 device mapping
};
// With 64 ranges live, both bus_dmamem_alloc (ENOMEM) and pmap_mapdev (NULL) refuse.
constexpr int kMaxRanges = 64;
range ranges[kMaxRanges];
int nranges;
// A countdown per step, set by kern_busdma_fail: n > 0 makes the n-th following call of that step
// fail once, and 0 means no failure.
int fail_at[KERN_BUSDMA_STEPS];
struct kern_busdma_live live;
pthread_mutex_t dma_lock = PTHREAD_MUTEX_INITIALIZER;

// With fail_at 3, the first two calls drop the count to 2 and then 1 and succeed. The third drops
// it to 0 and fails, and later calls succeed again.
bool should_fail(kern_busdma_step step) {
  pthread_mutex_lock(&dma_lock);
  bool f = false;
  if (fail_at[step] > 0) {
    f = --fail_at[step] == 0;
  }
  pthread_mutex_unlock(&dma_lock);
  return f;
}

// Lowest aligned start in [low, high] that overlaps no live range. Caller
// holds dma_lock.
bool find_gap(vm_paddr_t align, vm_paddr_t size, vm_paddr_t low, vm_paddr_t high, vm_paddr_t *out) {
  // An alignment of 0 would make the mask below ~(-1) arithmetic meaningless, so it is treated as
  // byte alignment.
  if (align < 1) {
    align = 1;
  }
  vm_paddr_t at = low < kPhysBase ? kPhysBase : low;
  for (;;) {
    // Round up to the alignment. With at 0x100000001 and align 0x1000, this gives 0x100001000.
    at = (at + align - 1) & ~(align - 1);
    // high is inclusive: with high 0x1fff, size 0x1000 fits at 0x1000 because its last byte is
    // 0x1fff.
    if (at + size - 1 > high || at + size > kPhysEnd) {
      return false;
    }
    bool clash = false;
    for (int i = 0; i < nranges; i++) {
      // On overlap, jump to the end of the clashing range and realign. The inner scan restarts
      // from the first range because ranges are kept in no address order.
      if (at < ranges[i].start + ranges[i].size && ranges[i].start < at + size) {
        at = ranges[i].start + ranges[i].size;
        clash = true;
        break;
      }
    }
    if (!clash) {
      *out = at;
      return true;
    }
  }
}

bool overlaps(vm_paddr_t start, vm_paddr_t size) {
  for (int i = 0; i < nranges; i++) {
    if (start < ranges[i].start + ranges[i].size && ranges[i].start < start + size) {
      return true;
    }
  }
  return false;
}

void drop_range(void *va) {
  for (int i = 0; i < nranges; i++) {
    if (ranges[i].va == va) {
      // Removal moves the last entry into the hole, which is why range order carries no meaning.
      ranges[i] = ranges[--nranges];
      return;
    }
  }
}

} // namespace

extern "C" {

// Start/end pairs, with a zero pair ending the list; the second pair is exactly the space find_gap
// allocates from.
vm_paddr_t dump_avail[DUMP_AVAIL_ENTRIES] = {0x0, 0x80000000ULL, kPhysBase, kPhysEnd, 0, 0};

int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment, bus_addr_t boundary,
                       bus_addr_t lowaddr, bus_addr_t highaddr, bus_dma_filter_t *filtfunc,
                       void *filtfuncarg, bus_size_t maxsize, int nsegments, bus_size_t maxsegsz,
                       int flags, bus_dma_lock_t *lockfunc, void *lockfuncarg,
                       bus_dma_tag_t *dmat) {
  (void)boundary;
  (void)filtfunc;
  (void)filtfuncarg;
  (void)maxsegsz;
  (void)flags;
  (void)lockfunc;
  (void)lockfuncarg;
  *dmat = NULL;
  // Alignment must be 0 or a power of two (0 & -1 is 0, so 0 passes).
  if ((alignment & (alignment - 1)) != 0 || nsegments < 1 || maxsize == 0) {
    return EINVAL;
  }
  if (should_fail(KERN_BUSDMA_TAG_CREATE)) {
    return ENOMEM;
  }
  auto *t = static_cast<bus_dma_tag *>(malloc(sizeof(bus_dma_tag), M_BUSDMA, M_NOWAIT | M_ZERO));
  if (t == NULL) {
    return ENOMEM;
  }
  t->parent = parent;
  t->alignment = alignment;
  t->lowaddr = lowaddr;
  t->highaddr = highaddr;
  t->maxsize = maxsize;
  pthread_mutex_lock(&dma_lock);
  if (parent != NULL) {
    parent->refs++;
    // A child takes the stricter of its own and its parent's alignment, and the lower lowaddr;
    // highaddr is not merged.
    if (parent->alignment > t->alignment) {
      t->alignment = parent->alignment;
    }
    if (parent->lowaddr < t->lowaddr) {
      t->lowaddr = parent->lowaddr;
    }
  }
  live.tags++;
  pthread_mutex_unlock(&dma_lock);
  *dmat = t;
  return 0;
}

int bus_dma_tag_destroy(bus_dma_tag_t dmat) {
  if (dmat == NULL) {
    return 0;
  }
  pthread_mutex_lock(&dma_lock);
  // Destroying a tag that still has children or maps fails and leaves it intact.
  if (dmat->refs > 0) {
    pthread_mutex_unlock(&dma_lock);
    return EBUSY;
  }
  if (dmat->parent != NULL) {
    dmat->parent->refs--;
  }
  live.tags--;
  pthread_mutex_unlock(&dma_lock);
  free(dmat, M_BUSDMA);
  return 0;
}

int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags, bus_dmamap_t *mapp) {
  *vaddr = NULL;
  *mapp = NULL;
  if (should_fail(KERN_BUSDMA_MEM_ALLOC)) {
    return ENOMEM;
  }
  auto *m = static_cast<bus_dmamap *>(malloc(sizeof(bus_dmamap), M_BUSDMA, M_NOWAIT | M_ZERO));
  if (m == NULL) {
    return ENOMEM;
  }
  pthread_mutex_lock(&dma_lock);
  vm_paddr_t pa;
  // The tag's lowaddr is the highest address the device reaches.
  bool ok = nranges < kMaxRanges && find_gap(dmat->alignment, dmat->maxsize, 0, dmat->lowaddr, &pa);
  pthread_mutex_unlock(&dma_lock);
  void *va = MAP_FAILED;
  if (ok) {
    va = mmap(nullptr, dmat->maxsize, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (va == MAP_FAILED) {
    free(m, M_BUSDMA);
    return ENOMEM;
  }
  (void)flags; // anonymous memory starts zeroed, as BUS_DMA_ZERO asks
  m->tag = dmat;
  m->vaddr = va;
  m->paddr = pa;
  m->size = dmat->maxsize;
  pthread_mutex_lock(&dma_lock);
  ranges[nranges++] = {pa, dmat->maxsize, va, 0};
  dmat->refs++;
  live.maps++;
  live.memory++;
  pthread_mutex_unlock(&dma_lock);
  *vaddr = va;
  *mapp = m;
  return 0;
}

void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map) {
  // Freeing with a map that does not own this memory, or that belongs to another tag, panics.
  if (map == NULL || vaddr != map->vaddr || map->tag != dmat) {
    panic("bus_dmamem_free: memory %p not of map %p", vaddr, (void *)map);
  }
  munmap(map->vaddr, map->size);
  pthread_mutex_lock(&dma_lock);
  drop_range(map->vaddr);
  dmat->refs--;
  live.maps--;
  live.memory--;
  if (map->loaded) {
    live.loaded--;
  }
  pthread_mutex_unlock(&dma_lock);
  free(map, M_BUSDMA);
}

int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen,
                    bus_dmamap_callback_t *callback, void *callback_arg, int flags) {
  (void)dmat;
  (void)flags;
  int error = 0;
  // Only the map's own memory, from its start and no longer than the map, can be loaded; it always
  // becomes one segment at the map's physical address.
  if (map == NULL || buf != map->vaddr || buflen > map->size) {
    error = EINVAL;
  } else if (should_fail(KERN_BUSDMA_MAP_LOAD)) {
    error = ENOMEM;
  }
  if (error != 0) {
    // On failure the callback still runs, with no segments and the error, and the same error is
    // returned.
    callback(callback_arg, NULL, 0, error);
    return error;
  }
  bus_dma_segment_t seg = {map->paddr, buflen};
  pthread_mutex_lock(&dma_lock);
  // Loading an already loaded map does not count it twice in live.loaded.
  if (!map->loaded) {
    map->loaded = 1;
    live.loaded++;
  }
  pthread_mutex_unlock(&dma_lock);
  callback(callback_arg, &seg, 1, 0);
  return 0;
}

void bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map) {
  (void)dmat;
  pthread_mutex_lock(&dma_lock);
  if (map != NULL && map->loaded) {
    map->loaded = 0;
    live.loaded--;
  }
  pthread_mutex_unlock(&dma_lock);
}

void *pmap_mapdev(vm_paddr_t pa, vm_size_t size) {
  // Device mappings use the caller's physical address as given; they fail when it overlaps any
  // live range, either memory or another mapping.
  if (size == 0 || should_fail(KERN_BUSDMA_MAPDEV)) {
    return NULL;
  }
  pthread_mutex_lock(&dma_lock);
  bool ok = nranges < kMaxRanges && !overlaps(pa, size);
  pthread_mutex_unlock(&dma_lock);
  if (!ok) {
    return NULL;
  }
  void *va = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (va == MAP_FAILED) {
    return NULL;
  }
  pthread_mutex_lock(&dma_lock);
  ranges[nranges++] = {pa, size, va, 1};
  live.mappings++;
  pthread_mutex_unlock(&dma_lock);
  return va;
}

void pmap_unmapdev(vm_offset_t va, vm_size_t size) {
  munmap(reinterpret_cast<void *>(va), size);
  pthread_mutex_lock(&dma_lock);
  drop_range(reinterpret_cast<void *>(va));
  live.mappings--;
  pthread_mutex_unlock(&dma_lock);
}

// n = 1 fails the very next call of step, and n = 0 clears a pending failure.
void kern_busdma_fail(enum kern_busdma_step step, int n) {
  pthread_mutex_lock(&dma_lock);
  fail_at[step] = n;
  pthread_mutex_unlock(&dma_lock);
}

void kern_busdma_live(struct kern_busdma_live *out) {
  pthread_mutex_lock(&dma_lock);
  *out = live;
  pthread_mutex_unlock(&dma_lock);
}

// Every entry is zeroed first, so values shorter than the table end with a zero pair; extra values
// are ignored.
void kern_dump_avail_set(const vm_paddr_t *values, size_t count) {
  memset(dump_avail, 0, sizeof(dump_avail));
  for (size_t i = 0; i < count && i < DUMP_AVAIL_ENTRIES; i++) {
    dump_avail[i] = values[i];
  }
}

} // extern "C"
