// The mch device over the fake PCI bridge: loading, who may open it, reads
// and writes of configuration images (one taken from this machine's sysfs
// when it has PCI devices), and the requests it refuses.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <kern/conf.h>
#include <kern/pci.h>
#include <kern/shim.h>

#include "halvor.h"

namespace {

// The driver's errno values. ioctl returns them positive, while kern_dev_open returns them
// negated, as in -kEACCES and -kENXIO below.
constexpr int kEPERM = 1, kENXIO = 6, kEACCES = 13, kENODEV = 19, kEINVAL = 22, kENOTTY = 25;
// These are the only two commands the device accepts. The neighbouring 0xc0147007ul is refused
// with kENOTTY.
constexpr unsigned long kRead = 0xc0147008ul, kWrite = 0xc0147009ul;

// The struct is value-initialised, so pi_data is 0 unless given. Only dev and func are narrowed to
// uint8_t, so slot 32 and function 8 still reach the driver intact. The register and width stay
// int, so a negative register arrives as -4.
mch_pci_io req(int dev, int func, int reg, int width, uint32_t data = 0) {
  mch_pci_io io{};
  io.pi_dev = (uint8_t)dev;
  io.pi_func = (uint8_t)func;
  io.pi_reg = reg;
  io.pi_width = width;
  io.pi_data = data;
  return io;
}

class HalvorMch : public ::testing::Test {
protected:
  // Order matters here. The board and root identity are installed before the module load (event
  // 0), which must create the device. The bridge is attached next, then a 64-byte image goes at
  // bus 0, slot 5, function 1.
  void SetUp() override {
    saved_ = this_re;
    board_ = qvt_re_info_t{};
    board_.board_id = 2494;
    this_re = &board_;
    kern_set_thread_identity("mchtool", 0);
    ASSERT_EQ(mch_modevent(nullptr, 0, nullptr), 0);
    kern_pci_bridge_attach(1);
    // Config space is little-endian, so these four bytes read back as vendor 0x8086 and device
    // 0x1234. A width-4 read at register 0 gives 0x12348086, and the remaining 60 bytes are zero.
    uint8_t img[64] = {0x86, 0x80, 0x34, 0x12};
    ASSERT_EQ(kern_pci_load_image(0, 5, 1, img, sizeof(img)), 0);
  }
  // Undoes SetUp in reverse. It also resets the identity to root, so a test that switched to uid
  // 1000 cannot leave it for the next test.
  void TearDown() override {
    kern_pci_bridge_detach();
    mch_modevent(nullptr, 1, nullptr);
    this_re = saved_;
    kern_set_thread_identity("mchtool", 0);
  }
  static int ioctl(int fd, unsigned long cmd, mch_pci_io *io) {
    return kern_dev_ioctl(fd, cmd, io);
  }
  // Reads the bridge's stored bytes directly, bypassing the ioctl path, to check what a write
  // really changed.
  static std::vector<uint8_t> image(int dev, int func) {
    std::vector<uint8_t> v(KERN_PCI_CFG_SIZE);
    kern_pci_image(0, dev, func, v.data());
    return v;
  }
  qvt_re_info_t board_;
  qvt_re_info_t *saved_ = nullptr;
};

TEST_F(HalvorMch, ReadsAndWritesConfigurationImages) {
  EXPECT_TRUE(kern_devfs_exists("mch"));
  int fd = kern_dev_open("mch", FREAD | FWRITE);
  ASSERT_GE(fd, 0);
  mch_pci_io io = req(5, 1, 0, 4);
  ASSERT_EQ(ioctl(fd, kRead, &io), 0);
  EXPECT_EQ(io.pi_data, 0x12348086u);
  // A width-2 read at register 2 takes bytes 0x34 and 0x12, giving 0x1234.
  io = req(5, 1, 2, 2);
  ASSERT_EQ(ioctl(fd, kRead, &io), 0);
  EXPECT_EQ(io.pi_data, 0x1234u);
  io = req(9, 0, 0, 4); // no such function
  ASSERT_EQ(ioctl(fd, kRead, &io), 0);
  // A missing function still succeeds and reads all ones.
  EXPECT_EQ(io.pi_data, 0xffffffffu);
  // Stored little-endian, this puts ef, be, ad, de at offsets 0x10 to 0x13. So the reads below
  // give 0xdead at 0x12 and 0xbe at 0x11.
  io = req(5, 1, 0x10, 4, 0xdeadbeef);
  ASSERT_EQ(ioctl(fd, kWrite, &io), 0);
  io = req(5, 1, 0x12, 2);
  ASSERT_EQ(ioctl(fd, kRead, &io), 0);
  EXPECT_EQ(io.pi_data, 0xdeadu);
  io = req(5, 1, 0x11, 1);
  ASSERT_EQ(ioctl(fd, kRead, &io), 0);
  EXPECT_EQ(io.pi_data, 0xbeu);
  // Checks the raw image, so the write is proven to land in storage and not only in a read path.
  EXPECT_EQ(image(5, 1)[0x13], 0xde);
  EXPECT_EQ(kern_dev_close(fd), 0);
}

// The first PCI function of this machine, through its sysfs files.
TEST_F(HalvorMch, ReadsTheIdsOfAFunctionLoadedFromSysfs) {
  // Takes the first readdir entry that is not a dot entry. Because readdir order is not fixed, any
  // of the machine's devices may be chosen.
  std::string dir;
  if (DIR *d = opendir("/sys/bus/pci/devices")) {
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') {
        dir = std::string("/sys/bus/pci/devices/") + e->d_name;
        break;
      }
    }
    closedir(d);
  }
  if (dir.empty()) {
    GTEST_SKIP() << "no PCI device on this machine";
  }
  auto hex_file = [&](const char *name) {
    std::ifstream in(dir + "/" + name);
    std::string s;
    in >> s;
    return (uint32_t)std::stoul(s, nullptr, 16);
  };
  // Slot 7 is used so that the image does not overlap SetUp's function at slot 5.
  ASSERT_EQ(kern_pci_load_sysfs(0, 7, 0, (dir + "/config").c_str()), 0);
  int fd = kern_dev_open("mch", FREAD | FWRITE);
  ASSERT_GE(fd, 0);
  mch_pci_io io = req(7, 0, 0, 4);
  ASSERT_EQ(ioctl(fd, kRead, &io), 0);
  // The low half of dword 0 is the vendor ID and the high half is the device ID.
  EXPECT_EQ(io.pi_data & 0xffff, hex_file("vendor")) << dir;
  EXPECT_EQ(io.pi_data >> 16, hex_file("device")) << dir;
  kern_dev_close(fd);
}

TEST_F(HalvorMch, RefusedRequestsLeaveImagesUnchanged) {
  const std::vector<uint8_t> before = image(5, 1);
  int rw = kern_dev_open("mch", FREAD | FWRITE);
  int ro = kern_dev_open("mch", FREAD);
  ASSERT_GE(rw, 0);
  ASSERT_GE(ro, 0);
  // Every case must fail with its errno and leave function 5.1's image byte-for-byte as before.
  // This includes the writes that carry data 1.
  const struct {
    const char *what;
    int fd;
    unsigned long cmd;
    mch_pci_io io;
    int want;
  } cases[] = {
      {"other command", rw, 0xc0147007ul, req(5, 1, 0, 4), kENOTTY},
      {"width 3", rw, kWrite, req(5, 1, 0, 3, 1), kEINVAL},
      {"width 0", rw, kRead, req(5, 1, 0, 0), kEINVAL},
      {"negative register", rw, kWrite, req(5, 1, -4, 4, 1), kEINVAL},
      {"past the space", rw, kWrite, req(5, 1, 4094, 4, 1), kEINVAL},
      {"unaligned", rw, kWrite, req(5, 1, 2, 4, 1), kEINVAL},
      {"slot 32", rw, kWrite, req(32, 1, 0, 4, 1), kEINVAL},
      {"function 8", rw, kWrite, req(5, 8, 0, 4, 1), kEINVAL},
      {"write read-only", ro, kWrite, req(5, 1, 0, 4, 1), kEPERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - std::begin(cases)));
    // Each case uses a copy, because the ioctl may write into io.
    mch_pci_io io = c.io;
    EXPECT_EQ(ioctl(c.fd, c.cmd, &io), c.want) << c.what;
    EXPECT_EQ(image(5, 1), before) << c.what;
  }
  // A read needs a descriptor opened for writing or a privileged caller.
  mch_pci_io io = req(5, 1, 0, 4);
  EXPECT_EQ(ioctl(ro, kRead, &io), 0); // root
  // Switches to uid 1000, so the read-only descriptor no longer has a privileged caller.
  kern_set_thread_identity("mchtool", 1000);
  io = req(5, 1, 0, 4);
  EXPECT_EQ(ioctl(ro, kRead, &io), kEPERM);
  // The refused read leaves pi_data untouched at 0.
  EXPECT_EQ(io.pi_data, 0u);
  kern_set_thread_identity("mchtool", 0);
  // Width is checked before the bridge is looked up.
  kern_pci_bridge_detach();
  // Width 3 is refused with kEINVAL even with no bridge attached. The valid width-4 read that
  // follows then gets kENODEV.
  io = req(5, 1, 0, 3);
  EXPECT_EQ(ioctl(rw, kRead, &io), kEINVAL);
  io = req(5, 1, 0, 4);
  EXPECT_EQ(ioctl(rw, kRead, &io), kENODEV);
  kern_pci_bridge_attach(0); // an entry without a device handle
  EXPECT_EQ(ioctl(rw, kRead, &io), kENODEV);
  kern_dev_close(rw);
  kern_dev_close(ro);
}

TEST_F(HalvorMch, WhoMayOpen) {
  // 0644, owned by root: others may only read.
  kern_set_thread_identity("mchtool", 1000);
  // As uid 1000, read-write is refused but read-only is allowed.
  EXPECT_EQ(kern_dev_open("mch", FREAD | FWRITE), -kEACCES);
  int fd = kern_dev_open("mch", FREAD);
  EXPECT_GE(fd, 0);
  kern_dev_close(fd);
  kern_set_thread_identity("mchtool", 0);
  // Each of these board ids also opens read-write as root.
  for (uint16_t id : {2495, 2496, 2875, 3003}) {
    board_.board_id = id;
    fd = kern_dev_open("mch", FREAD | FWRITE);
    EXPECT_GE(fd, 0) << id;
    kern_dev_close(fd);
  }
  board_.board_id = 0xffff; // the ARM board
  EXPECT_EQ(kern_dev_open("mch", FREAD | FWRITE), -kENXIO);
  // With no board record at all, even a read-only open is refused.
  this_re = nullptr;
  EXPECT_EQ(kern_dev_open("mch", FREAD), -kENXIO);
  // Restores the board before the unload and reload below.
  this_re = &board_;
  // Unloading removes the device; a second module load creates it again.
  EXPECT_EQ(mch_modevent(nullptr, 1, nullptr), 0);
  EXPECT_FALSE(kern_cdev_exists("mch"));
  // Once the module is unloaded, the open fails with -2.
  EXPECT_EQ(kern_dev_open("mch", FREAD), -2);
  // Reloading creates the device again, which TearDown then unloads.
  EXPECT_EQ(mch_modevent(nullptr, 0, nullptr), 0);
  EXPECT_TRUE(kern_cdev_exists("mch"));
}

} // namespace
