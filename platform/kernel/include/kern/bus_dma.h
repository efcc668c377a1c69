/*
 * bus_dma(9) and pmap_mapdev of the shim, with FreeBSD 11's calls: DMA tags
 * (created under a parent, destroyed child before parent), DMA memory
 * (bus_dmamem_alloc / bus_dmamem_free, which also make and drop the map),
 * map loads with their callback, and device mappings of physical windows;
 * plus the crash-dump range table dump_avail.
 *
 * Memory is real anonymous memory; its "physical" addresses come from a
 * fake physical space (from 4 GiB up) that honours each tag's alignment and
 * address limits, so a caller sees the addresses it would on hardware.
 * Tests inject a failure into the n-th next call of any step and read the
 * live counts of tags, maps and mappings; tag and map records are malloc(9)
 * allocations of type "busdma".
 *
 * Leaves out: bounce buffers, multi-segment loads, boundaries, filters,
 * lock functions, deferred loads, syncs (bus_dmamap_sync does nothing),
 * mbuf and uio loads.
 */
#ifndef TAVIX_KERN_BUS_DMA_H
#define TAVIX_KERN_BUS_DMA_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t bus_addr_t;
typedef uint64_t bus_size_t;
typedef uint64_t vm_paddr_t;
typedef uintptr_t vm_offset_t;
typedef uint64_t vm_size_t;

#define BUS_SPACE_MAXADDR 0xffffffffffffffffULL
#define BUS_SPACE_MAXADDR_32BIT 0xffffffffULL
#define BUS_SPACE_MAXSIZE 0xffffffffffffffffULL

#define BUS_DMA_WAITOK 0x00
#define BUS_DMA_NOWAIT 0x01
#define BUS_DMA_ALLOCNOW 0x02
#define BUS_DMA_COHERENT 0x04
#define BUS_DMA_ZERO 0x08
#define BUS_DMA_NOCACHE 0x200

typedef struct bus_dma_tag *bus_dma_tag_t;
typedef struct bus_dmamap *bus_dmamap_t;
typedef struct bus_dma_segment {
  bus_addr_t ds_addr;
  bus_size_t ds_len;
} bus_dma_segment_t;
typedef int bus_dma_filter_t(void *arg, bus_addr_t paddr);
typedef void bus_dma_lock_t(void *arg, int op);
typedef void bus_dmamap_callback_t(void *arg, bus_dma_segment_t *segs, int nseg, int error);

/* A tag; alignment a power of two (or 0/1), nsegments 1. A child inherits
 * the tighter of its own and the parent's limits. 0, EINVAL, ENOMEM. */
int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment, bus_addr_t boundary,
                       bus_addr_t lowaddr, bus_addr_t highaddr, bus_dma_filter_t *filtfunc,
                       void *filtfuncarg, bus_size_t maxsize, int nsegments, bus_size_t maxsegsz,
                       int flags, bus_dma_lock_t *lockfunc, void *lockfuncarg, bus_dma_tag_t *dmat);
/* 0, or EBUSY while children or maps of it live. */
int bus_dma_tag_destroy(bus_dma_tag_t dmat);
/* Memory of the tag's maxsize at an aligned fake physical address, and its
 * map. 0 or ENOMEM. */
int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags, bus_dmamap_t *mapp);
void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map);
/* Loads buf into the map: the callback gets the one segment (or the error,
 * with no segment); the same error is returned. */
int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen,
                    bus_dmamap_callback_t *callback, void *callback_arg, int flags);
void bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map);

/* Maps a physical window; NULL when it cannot (a window overlapping a live
 * one, or an injected failure). */
void *pmap_mapdev(vm_paddr_t pa, vm_size_t size);
void pmap_unmapdev(vm_offset_t va, vm_size_t size);

/* Crash-dump ranges: (start, end) pairs ending with 0, 0. */
#define DUMP_AVAIL_ENTRIES 10
extern vm_paddr_t dump_avail[DUMP_AVAIL_ENTRIES];

/* ---- test control ---- */
enum kern_busdma_step {
  KERN_BUSDMA_TAG_CREATE,
  KERN_BUSDMA_MEM_ALLOC,
  KERN_BUSDMA_MAP_LOAD,
  KERN_BUSDMA_MAPDEV,
  KERN_BUSDMA_STEPS
};
/* The n-th next call of that step fails (n >= 1; 0 clears). */
void kern_busdma_fail(enum kern_busdma_step step, int n);
struct kern_busdma_live {
  int tags, maps, loaded, memory, mappings;
};
void kern_busdma_live(struct kern_busdma_live *out);
/* Sets dump_avail from pairs (count values, terminator added when room). */
void kern_dump_avail_set(const vm_paddr_t *values, size_t count);

#ifdef __cplusplus
}
#endif

#endif
