// The DMA buffers: both kernel buffers through bus_dma with failures
// injected at every step, the reserved window of RE 168, the buffer
// queries and the crash-dump range cut.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include <kern/bus_dma.h>
#include <kern/shim.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "kern_child.h"

namespace {

using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

// Sizes are printed as whole MiB; integer division means any size under 1 MiB, including an empty
// buffer's 0, prints as 0.
constexpr uint64_t kMiB = 1024 * 1024;

// Live bus_dma objects; "busdma" counts the malloc(9) records of tags and
// maps.
std::string live_text() {
  // Tests compare this string verbatim, so the field order and spacing here are part of every
  // expected value. The busdma count should match tags plus maps: for example, 4 tags and 2 maps
  // give busdma 6.
  struct kern_busdma_live l;
  kern_busdma_live(&l);
  std::ostringstream o;
  o << "tags " << l.tags << " maps " << l.maps << " loaded " << l.loaded << " memory " << l.memory
    << " mappings " << l.mappings << " busdma " << kern_malloc_inuse("busdma");
  return o.str();
}

// Prints dump_avail as hex start-end pairs. It stops after the first 0-0 pair, which is still
// printed as the terminator. The i + 1 bound keeps the pair read inside the array.
std::string dump_text() {
  std::ostringstream o;
  o << std::hex;
  for (size_t i = 0; i + 1 < DUMP_AVAIL_ENTRIES; i += 2) {
    o << "0x" << dump_avail[i] << "-0x" << dump_avail[i + 1] << " ";
    if (dump_avail[i] == 0 && dump_avail[i + 1] == 0) {
      break;
    }
  }
  return o.str();
}

// Each buffer aligned to twice its size, in the fake physical space, and
// real memory behind its virtual address.
std::string buffers_text() {
  std::ostringstream o;
  // Index 0 and 1 are the two set-up buffers; any index with no buffer prints as "0MiB 0" with
  // neither flag.
  for (int i = 0; i < 3; i++) {
    void *va = nullptr;
    // Nonzero starting values make an untouched output visible. With pa 1 and size 1, 1 % 2 is 1,
    // so a buffer that was never filled in never counts as aligned.
    uint64_t pa = 1, size = 1;
    gilva_get_dma_buff_addr(i, &va, &pa, &size);
    // A 32 MiB buffer needs pa to be a multiple of 64 MiB. The size != 0 check keeps the modulo
    // from dividing by zero.
    bool aligned = size != 0 && pa % (2 * size) == 0;
    if (va != nullptr) {
      // Touching the first page and the last byte makes missing or short backing memory fault in
      // the child, not pass silently. This needs size of at least 4096 whenever va is set.
      memset(va, 0xa5, 4096);
      static_cast<volatile char *>(va)[size - 1] = 1;
    }
    o << size / kMiB << "MiB" << (aligned ? " aligned" : "") << (va != nullptr ? " mapped" : "")
      << " " << gilva_get_dma_size(i) / kMiB << "; ";
  }
  return o.str();
}

TEST(HalvorDma, KernelBuffers) {
  // qvt_host_pfe_dma_size picks the first buffer's size: 128 MiB when 0, 256 MiB when 1. The
  // second buffer stays 32 MiB either way.
  for (int big : {0, 1}) {
    Child c = in_child([&] {
      qvt_host_pfe_dma_size = big;
      std::ostringstream o;
      o << gilva_dma_setup(1) << " " << buffers_text() << live_text();
      // A second setup returns 0 and the live counters do not move, so repeating setup allocates
      // nothing new. Four tags means a parent and a child per buffer.
      o << " | " << gilva_dma_setup(1) << " " << live_text() << " | " << gilva_get_dma_buff_cnt();
      return o.str();
    });
    ASSERT_EQ(c.status, 0) << c.out;
    std::string first = big ? "256" : "128";
    std::string want("0 ");
    want.append(first).append("MiB aligned mapped ").append(first);
    want.append("; 32MiB aligned mapped 32; 0MiB 0; "
                "tags 4 maps 2 loaded 2 memory 2 mappings 0 busdma 6 | "
                "0 tags 4 maps 2 loaded 2 memory 2 mappings 0 busdma 6 | 2");
    EXPECT_EQ(c.out, want);
  }
}

TEST(HalvorDma, FailureAtEachStepLeavesNothing) {
  const char *messages[] = {"Cannot allocate parent DMA tag!\n", "Cannot allocate child DMA tag!: ",
                            "Cannot allocate DMA memory!: ", "Cannot map DMA memory!: "};
  for (int buffer : {0, 1}) {
    for (int step = 0; step < 4; step++) {
      Child c = in_child([&] {
        vm_paddr_t before[DUMP_AVAIL_ENTRIES];
        memcpy(before, dump_avail, sizeof(before));
        // Tag creations are the parent then the child of each buffer.
        if (step < 2) {
          // Tag creations run parent then child per buffer, so the failing call number is
          // 2*buffer+step+1. For example, buffer 1 step 1 fails the fourth creation, the child of
          // buffer 1.
          kern_busdma_fail(KERN_BUSDMA_TAG_CREATE, 2 * buffer + step + 1);
        } else {
          kern_busdma_fail(step == 2 ? KERN_BUSDMA_MEM_ALLOC : KERN_BUSDMA_MAP_LOAD, buffer + 1);
        }
        std::ostringstream o;
        // Each failure must give 12, all-zero counters, an unchanged dump_avail (1) and a zero
        // size for buffer 0. So buffer 0 is torn down even when only buffer 1 failed.
        o << gilva_dma_setup(1) << " " << live_text() << " "
          << (memcmp(before, dump_avail, sizeof(before)) == 0) << " " << gilva_get_dma_size(0)
          << "\n"
          << kern_console_text();
        return o.str();
      });
      ASSERT_EQ(c.status, 0) << c.out;
      std::string msg = messages[step];
      // Only the parent-tag message lacks the buffer index suffix.
      if (step > 0) {
        msg += std::to_string(buffer) + "\n";
      }
      if (step == 3) {
        // A map-load failure is reported twice: first by the load callback, then by setup.
        msg.insert(0, "Error 12 in gilva_dma_mem_callback\n");
      }
      std::string want("12 tags 0 maps 0 loaded 0 memory 0 mappings 0 busdma 0 1 0\n");
      EXPECT_EQ(c.out, want.append(msg)) << "buffer " << buffer << " step " << step;
    }
  }
}

TEST(HalvorDma, ReservedWindow) {
  Child c = in_child([] {
    std::ostringstream o;
    // RE type 168 uses a fixed 32 MiB window at 0x78000000 instead of bus_dma. That is why the
    // successful setup shows no tags or maps but one mapping. Asking for the parameters with a
    // null pa returns -1.
    qvt_re_type = 168;
    uint64_t pa = 1, size = 1;
    o << qel_platform_get_dma_params(&pa, &size) << " 0x" << std::hex << pa << std::dec << " "
      << size / kMiB << " " << qel_platform_get_dma_params(nullptr, &size) << " | ";
    // Failing the first pmap_mapdev makes setup return 12 and leave nothing behind. The next setup
    // then succeeds.
    kern_busdma_fail(KERN_BUSDMA_MAPDEV, 1);
    o << gilva_dma_setup(0) << " " << live_text() << " | ";
    o << gilva_dma_setup(0) << " " << live_text() << " " << buffers_text() << "\n"
      << dump_text() << "\n";
    std::string con = kern_console_text();
    // The console is cut before "vaddr" because the printed virtual address differs from run to
    // run.
    o << con.substr(0, con.find("vaddr"));
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(
      c.out,
      "0 0x78000000 32 -1 | 12 tags 0 maps 0 loaded 0 memory 0 mappings 0 busdma 0 | "
      "0 tags 0 maps 0 loaded 0 memory 0 mappings 1 busdma 0 32MiB aligned mapped 32; 0MiB 0; "
      "0MiB 0; \n"
      "0x0-0x78000000 0x100000000-0x1000000000 0x7a000000-0x80000000 0x0-0x0 \n"
      "!!!!!! Failed to map DMA memory @ 0x78000000\n"
      "DMA MEM: paddr = 0x78000000 ");
  c = in_child([] {
    qvt_re_type = 180;
    std::ostringstream o;
    // The "Invalid size" line comes from setup(0) on RE type 180, because the console is read
    // before setup(7) runs. setup(7) returns 22.
    o << gilva_dma_setup(0) << " " << live_text() << kern_console_text() << "|"
      << gilva_dma_setup(7);
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "12 tags 0 maps 0 loaded 0 memory 0 mappings 0 busdma 0\n"
                   " gilva_dma_setup: Invalid size|22");
}

// The range holding the first buffer is cut at its start and the rest is
// appended; without room for that range and the terminator, nothing moves.
TEST(HalvorDma, DumpRangeCut) {
  Child c = in_child([] {
    std::ostringstream o;
    // The first 128 MiB buffer sits at 0x100000000. The range is cut there, which leaves an empty
    // 0x100000000-0x100000000 pair, and the rest starts at 0x100000000 + 0x8000000.
    o << gilva_dma_setup(1) << " " << dump_text();
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "0 0x0-0x80000000 0x100000000-0x100000000 0x108000000-0x1000000000 0x0-0x0 ");
  c = in_child([] {
    const vm_paddr_t full[] = {0x0,    0x1000, 0x2000,      0x3000,
                               0x4000, 0x5000, 0x100000000, 0x1000000000};
    // Four ranges plus the terminator leave no room for the extra range. Setup still returns 0 but
    // only logs.
    kern_dump_avail_set(full, 8);
    std::ostringstream o;
    o << gilva_dma_setup(1) << " " << dump_text() << "\n" << kern_console_text();
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "0 0x0-0x1000 0x2000-0x3000 0x4000-0x5000 0x100000000-0x1000000000 0x0-0x0 \n"
                   "gilva_dma_setup: no room in dump_avail to skip the DMA buffer\n");
}

TEST(HalvorDma, BufferQueriesOutOfRange) {
  for (int index : {2, -1, 1000}) {
    // Every output starts nonzero, so the expectations prove that an index with no buffer writes
    // zero to all three outputs.
    void *va = reinterpret_cast<void *>(1);
    uint64_t pa = 1, size = 1;
    gilva_get_dma_buff_addr(index, &va, &pa, &size);
    EXPECT_EQ(va, nullptr);
    EXPECT_EQ(pa, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(gilva_get_dma_size(index), 0u);
  }
}

// The shim's tags: a parent with a live child cannot go, alignment holds.
TEST(HalvorDma, ShimTagsAndMappings) {
  Child c = in_child([] {
    std::ostringstream o;
    bus_dma_tag_t parent = nullptr, child = nullptr, odd = nullptr;
    // Alignment 3 is not a power of two, so creation returns 22.
    o << bus_dma_tag_create(nullptr, 3, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
                            4096, 1, 4096, 0, nullptr, nullptr, &odd)
      << " ";
    bus_dma_tag_create(nullptr, 1 << 20, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
                       4096, 1, 4096, 0, nullptr, nullptr, &parent);
    // The child passes alignment 0 yet both loaded addresses must be multiples of 1 MiB, so the
    // child inherits the parent's alignment.
    bus_dma_tag_create(parent, 0, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 4096,
                       1, 4096, 0, nullptr, nullptr, &child);
    void *va[2];
    bus_dmamap_t map[2];
    vm_paddr_t pa[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
      bus_dmamem_alloc(child, &va[i], 0, &map[i]);
      bus_dmamap_load(child, map[i], va[i], 4096, gilva_dma_mem_callback, &pa[i], 0);
    }
    o << (pa[0] % (1 << 20) == 0) << (pa[1] % (1 << 20) == 0) << (pa[0] != pa[1]) << " "
      << bus_dma_tag_destroy(parent) << " " << bus_dma_tag_destroy(child) << " ";
    for (int i = 0; i < 2; i++) {
      bus_dmamap_unload(child, map[i]);
      bus_dmamem_free(child, va[i], map[i]);
    }
    o << bus_dma_tag_destroy(child) << bus_dma_tag_destroy(parent) << " ";
    void *w = pmap_mapdev(0x78000000, 1 << 20);
    // A second mapping inside the first 1 MiB window is refused with null. After the unmap, every
    // live counter is back to zero.
    o << (w != nullptr) << (pmap_mapdev(0x78080000, 4096) == nullptr) << " ";
    pmap_unmapdev(reinterpret_cast<vm_offset_t>(w), 1 << 20);
    o << live_text();
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "22 111 16 16 00 11 tags 0 maps 0 loaded 0 memory 0 mappings 0 busdma 0");
}

} // namespace
