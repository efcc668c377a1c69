// The DMA buffers of the forwarding path: two kernel buffers allocated
// through bus_dma (mode 1), or the platform's reserved physical window
// mapped as a device (mode 0); the buffer queries; and the cut of the
// crash-dump range table so dumps skip the first buffer.
#include <kern/bus_dma.h>
#include <kern/systm.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

#include "halvor.h"

namespace {

// The count that gilva_get_dma_buff_cnt reports and that both per-index queries bound their index
// by.
constexpr int kBuffers = 2;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kAllocFlags = 0x201;
constexpr vm_paddr_t kRe168Window = 0x78000000;

// State of one buffer. In mode 0 only vaddr, paddr and size of the first entry are set, with no
// tags or map.
struct dma_buf {
  bus_dma_tag_t parent, child;
  bus_dmamap_t map;
  void *vaddr;
  vm_paddr_t paddr;
  uint64_t size;
};
dma_buf bufs[kBuffers];

// Buffer 0 is 256 MiB when qvt_host_pfe_dma_size is 1 and 128 MiB otherwise. Every later buffer is
// 32 MiB.
uint64_t buffer_size(int i) {
  if (i == 0) {
    return (qvt_host_pfe_dma_size == 1 ? 256 : 128) * kMiB;
  }
  return 32 * kMiB;
}

// Unloads, frees and destroys whatever exists of both buffers, child tag
// before parent.
void release_all(void) {
  for (dma_buf &b : bufs) {
    if (b.map != NULL) {
      bus_dmamap_unload(b.child, b.map);
      bus_dmamem_free(b.child, b.vaddr, b.map);
    }
    if (b.child != NULL) {
      bus_dma_tag_destroy(b.child);
    }
    if (b.parent != NULL) {
      bus_dma_tag_destroy(b.parent);
    }
    // Zeroing the entry clears parent, so gilva_dma_setup's check lets mode 1 be tried again.
    b = dma_buf{};
  }
}

// Each buffer gets a parent tag, a child tag under it, memory and a load. Any failure releases
// both buffers, including ones already built, and returns ENOMEM.
int setup_kernel_buffers(void) {
  for (int i = 0; i < kBuffers; i++) {
    dma_buf &b = bufs[i];
    uint64_t size = buffer_size(i);
    // Alignment is twice the size, and one segment covers the whole size. So a 128 MiB buffer
    // starts on a 256 MiB boundary and is one contiguous physical range.
    int error = bus_dma_tag_create(NULL, 2 * size, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, NULL,
                                   NULL, size, 1, size, BUS_DMA_ALLOCNOW, NULL, NULL, &b.parent);
    if (error != 0) {
      printf("Cannot allocate parent DMA tag!\n");
      release_all();
      return ENOMEM;
    }
    error = bus_dma_tag_create(b.parent, 2 * size, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, NULL,
                               NULL, size, 1, size, BUS_DMA_ALLOCNOW, NULL, NULL, &b.child);
    if (error != 0) {
      printf("Cannot allocate child DMA tag!: %d\n", i);
      release_all();
      return ENOMEM;
    }
    error = bus_dmamem_alloc(b.child, &b.vaddr, kAllocFlags, &b.map);
    if (error != 0) {
      printf("Cannot allocate DMA memory!: %d\n", i);
      release_all();
      return ENOMEM;
    }
    // The callback writes the first segment's address into b.paddr. BUS_DMA_NOWAIT makes the load
    // fail rather than defer the callback.
    error = bus_dmamap_load(b.child, b.map, b.vaddr, size, gilva_dma_mem_callback, &b.paddr,
                            BUS_DMA_NOWAIT);
    if (error != 0) {
      printf("Cannot map DMA memory!: %d\n", i);
      release_all();
      return ENOMEM;
    }
    b.size = size;
    if (bootverbose) {
      printf("DMA Buff itr: %d virtual addr %p\n", i, b.vaddr);
    }
  }
  return 0;
}

// Mode 0 maps the platform's window as device memory into the first entry. A zero size, which any
// RE type but 168 reports, fails with ENOMEM.
int setup_reserved_window(void) {
  uint64_t pa = 0, size = 0;
  if (qel_platform_get_dma_params(&pa, &size) != 0) {
    printf("\n %s: Failed to get platform params", "gilva_dma_setup");
    return EINVAL;
  }
  if (size == 0) {
    printf("\n %s: Invalid size", "gilva_dma_setup");
    return ENOMEM;
  }
  void *va = pmap_mapdev(pa, size);
  if (va == NULL) {
    printf("!!!!!! Failed to map DMA memory @ 0x%x\n", (unsigned int)pa);
    return ENOMEM;
  }
  bufs[0].vaddr = va;
  bufs[0].paddr = pa;
  bufs[0].size = size;
  printf("DMA MEM: paddr = 0x%x vaddr = %p\n", (unsigned int)pa, va);
  return 0;
}

// Crash dumps skip the first buffer: the range holding its start is cut
// there and the rest after the buffer becomes a range of its own, appended.
// Without room for it and the terminating pair the table is left alone.
void cut_dump_avail(void) {
  // Pairs are counted up to the first all-zero pair or the table's capacity. Example: with
  // {0x1000, 0x90000000, 0, 0} and a 32 MiB buffer at 0x78000000, pairs is 1. Pair 0 becomes
  // 0x1000..0x78000000 and pair 1 becomes 0x7A000000..0x90000000, followed by a zero pair.
  vm_paddr_t start = bufs[0].paddr, end = bufs[0].paddr + bufs[0].size;
  size_t pairs = 0;
  while (2 * pairs + 1 < DUMP_AVAIL_ENTRIES &&
         (dump_avail[2 * pairs] != 0 || dump_avail[2 * pairs + 1] != 0)) {
    pairs++;
  }
  for (size_t i = 0; i < pairs; i++) {
    if (start < dump_avail[2 * i] || start >= dump_avail[2 * i + 1]) {
      continue;
    }
    // The check needs room for the new pair plus the zero pair, four entries past the current
    // pairs.
    if (2 * (pairs + 2) > DUMP_AVAIL_ENTRIES) {
      printf("%s: no room in dump_avail to skip the DMA buffer\n", "gilva_dma_setup");
      return;
    }
    vm_paddr_t range_end = dump_avail[2 * i + 1];
    dump_avail[2 * i + 1] = start;
    // If the buffer reaches or passes the range's end, only the cut is kept and nothing is
    // appended.
    if (end < range_end) {
      dump_avail[2 * pairs] = end;
      dump_avail[2 * pairs + 1] = range_end;
      dump_avail[2 * pairs + 2] = 0;
      dump_avail[2 * pairs + 3] = 0;
    }
    return;
  }
}

} // namespace

extern "C" {

// On an error or with no segments, out is left unchanged.
void gilva_dma_mem_callback(void *out, struct bus_dma_segment *segs, int nseg, int error) {
  if (error != 0) {
    printf("Error %d in gilva_dma_mem_callback\n", error);
    return;
  }
  if (nseg >= 1 && out != NULL) {
    *static_cast<vm_paddr_t *>(out) = segs[0].ds_addr;
  }
}

int qel_platform_get_dma_params(uint64_t *paddr, uint64_t *size) {
  if (paddr == NULL || size == NULL) {
    return -1;
  }
  // Only RE type 168 gets a window: the fixed address, 32 MiB long.
  if (qvt_re_type == 168) {
    *paddr = kRe168Window;
    *size = 32 * kMiB;
  } else {
    *paddr = 0;
    *size = 0;
  }
  return 0;
}

int gilva_dma_setup(int mode) {
  int error;
  if (mode == 1) {
    // Once a mode-1 setup has succeeded, later calls return 0 without rebuilding or cutting dump
    // ranges again.
    if (bufs[0].parent != NULL) {
      return 0;
    }
    error = setup_kernel_buffers();
  } else if (mode == 0) {
    error = setup_reserved_window();
  } else {
    return EINVAL;
  }
  if (error != 0) {
    return error;
  }
  // Runs after either mode succeeds, using the paddr and size the first entry now holds.
  cut_dump_avail();
  return 0;
}

int gilva_get_dma_buff_cnt(void) {
  return kBuffers;
}

// Any output pointer may be NULL and is skipped. An index outside 0..1 yields NULL and zeros.
void gilva_get_dma_buff_addr(int index, void **vaddr, uint64_t *paddr, uint64_t *size) {
  bool ok = index >= 0 && index < kBuffers;
  if (vaddr != NULL) {
    *vaddr = ok ? bufs[index].vaddr : NULL;
  }
  if (paddr != NULL) {
    *paddr = ok ? bufs[index].paddr : 0;
  }
  if (size != NULL) {
    *size = ok ? bufs[index].size : 0;
  }
}

uint64_t gilva_get_dma_size(int index) {
  return index >= 0 && index < kBuffers ? bufs[index].size : 0;
}

} // extern "C"
