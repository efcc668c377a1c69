// Build version records: the layout and contents the build generates, and the binding
// of a library's `sw_version` to the record of the program it runs in. This test
// binary has a record of its own (component "SwvTest"); the host programs run as
// separate processes, one with a record and one without.
#include "sw_version.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Matches text against a pattern in which '0' stands for a decimal digit and '#' for
// a lower-case hexadecimal digit; every other character stands for itself.
bool matches(const std::string &text, const std::string &pattern) {
  if (text.size() != pattern.size())
    return false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool ok = pattern[i] == '0'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
              : pattern[i] == '#' ? std::strchr("0123456789abcdef", c) != nullptr && c != 0
                                  : c == pattern[i];
    if (!ok)
      return false;
  }
  return true;
}

const std::string kDate = "0000-00-00 00:00:00 UTC";
const std::string kRelease = SWV_RELEASE_TEXT;

// A text field: NUL-terminated inside its width and NUL-padded after the text.
std::string field(const char *f, size_t width) {
  const char *end = static_cast<const char *>(std::memchr(f, 0, width));
  EXPECT_NE(end, nullptr) << "field not terminated";
  if (end == nullptr)
    return std::string(f, width);
  for (const char *p = end; p < f + width; p++)
    EXPECT_EQ(*p, 0) << "field not NUL-padded";
  return std::string(f, end);
}

#define FIELD(v, m) field((v).m, sizeof((v).m))

// Checks every field of a generated record of component `name` built in `objdir`.
void check_record(const sw_version_t &v, const std::string &name, const std::string &objdir) {
  // Byte offsets straight from the record's memory, independent of the struct fields.
  const auto *b = reinterpret_cast<const unsigned char *>(&v);
  EXPECT_EQ(std::memcmp(b, "@QVTM", 5), 0);
  EXPECT_EQ(b[5], SWV_MAJOR);
  EXPECT_EQ(b[6], SWV_MINOR);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(b[8] | b[9] << 8, SWV_RELEASE);
  EXPECT_EQ(b[1858], 1);
  EXPECT_EQ(b[1859], 0);

  EXPECT_EQ(FIELD(v, sv_release_text), kRelease);
  EXPECT_EQ(FIELD(v, sv_build_type), SWV_BUILD_TYPE);
  std::string user = FIELD(v, sv_user);
  EXPECT_FALSE(user.empty());
  std::string date = FIELD(v, sv_date);
  EXPECT_TRUE(matches(date, kDate)) << date;
  // The build cuts a text to its field width less the NUL.
  EXPECT_EQ(FIELD(v, sv_what),
            ("@(#)" + name + " release " + kRelease + " built by " + user + " on " + date)
                .substr(0, 259));
  std::string head = name + " release " + kRelease + "\nBuilt by " + user + " on " + date + "\n";
  std::string banner = FIELD(v, sv_banner);
  ASSERT_EQ(banner.compare(0, head.size(), head), 0) << banner;
  std::string notice = banner.substr(head.size());
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 2) << notice;
  EXPECT_EQ(notice.back(), '\n');
  EXPECT_NE(notice.find('\n'), 0u); // two non-empty lines
  std::string host = FIELD(v, sv_host);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(FIELD(v, sv_objdir), objdir.substr(0, 255));
  EXPECT_EQ(FIELD(v, sv_where), ("@(#)" + host + ":" + objdir).substr(0, 515));
  std::string upper = name;
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(FIELD(v, sv_component), upper);
}

// Names of the dynamic symbols an ELF shared object exports.
std::vector<std::string> dynamic_symbols(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (img.size() < sizeof(Elf64_Ehdr))
    return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, img.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shoff + size_t{eh.e_shnum} * sizeof(Elf64_Shdr) > img.size())
    return names;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), img.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr &s : sh) {
    if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size())
      continue;
    const Elf64_Shdr &str = sh[s.sh_link];
    if (s.sh_offset + s.sh_size > img.size() || str.sh_offset + str.sh_size > img.size())
      continue;
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, img.data() + s.sh_offset + off, sizeof sym);
      if (sym.st_shndx != SHN_UNDEF && sym.st_name < str.sh_size)
        names.emplace_back(
            img.data() + str.sh_offset + sym.st_name,
            strnlen(img.data() + str.sh_offset + sym.st_name, str.sh_size - sym.st_name));
    }
  }
  return names;
}

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program with arguments (no shell) and collects its standard output.
RunResult run(const char *prog, const char *arg) {
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0)
    return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char *argv[] = {const_cast<char *>(prog), const_cast<char *>(arg), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      r.out.append(buf, static_cast<size_t>(n));
    waitpid(pid, &r.status, 0);
  }
  close(fds[0]);
  return r;
}

TEST(SwVersionTest, ProgramRecordLayoutAndContents) {
  check_record(sw_version, "SwvTest", SWV_OBJDIR);
  EXPECT_EQ(sw_version_what(&sw_version),
            std::string(sw_version.sv_what + 4)); // from the fifth character on
  EXPECT_EQ(std::string(sw_version_what(&sw_version)).rfind("SwvTest release ", 0), 0u);
  EXPECT_STREQ(sw_version_what(nullptr), "");
}

TEST(SwVersionTest, LibraryHasItsOwnRecordAndAZeroFilledSwVersion) {
  std::vector<std::string> own;
  bool exports_sw_version = false;
  for (const std::string &s : dynamic_symbols(SWV_MOXET_LIB)) {
    if (matches(s, "tavix_########_libmoxet_sw_version"))
      own.push_back(s);
    exports_sw_version |= s == "sw_version";
  }
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(exports_sw_version);

  void *h = dlopen(SWV_MOXET_LIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr) << dlerror();
  auto *rec = static_cast<const sw_version_t *>(dlsym(h, own[0].c_str()));
  ASSERT_NE(rec, nullptr);
  check_record(*rec, "LIBMOXET", SWV_MOXET_OBJDIR);
  // The library's own definition of sw_version: zero-filled, and not what it reads.
  auto *zero = static_cast<const sw_version_t *>(dlsym(h, "sw_version"));
  ASSERT_NE(zero, nullptr);
  EXPECT_NE(zero, &sw_version);
  const auto *b = reinterpret_cast<const unsigned char *>(zero);
  EXPECT_TRUE(std::all_of(b, b + sizeof(sw_version_t), [](unsigned char c) { return c == 0; }));
  EXPECT_STREQ(sw_version_what(zero), "");
  dlclose(h);
}

TEST(SwVersionTest, LibrariesSeeTheProgramRecord) {
  // Linked at load time: libmoxet reads the program's record.
  EXPECT_EQ(sw_version_current(), &sw_version);

  // Loaded with dlopen: the probe library, which defines its own zero-filled record.
  void *h = dlopen(SWV_PROBE_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto record = reinterpret_cast<const sw_version_t *(*)(void)>(dlsym(h, "swv_probe_record"));
  auto what = reinterpret_cast<const char *(*)(void)>(dlsym(h, "swv_probe_what"));
  ASSERT_NE(record, nullptr);
  ASSERT_NE(what, nullptr);
  EXPECT_EQ(record(), &sw_version);
  EXPECT_STREQ(what(), sw_version_what(&sw_version));
  dlclose(h);
}

TEST(SwVersionTest, HostProgramsWithAndWithoutARecord) {
  RunResult with = run(SWV_HOST_WITH, SWV_PROBE_LIB);
  ASSERT_TRUE(WIFEXITED(with.status) && WEXITSTATUS(with.status) == 0) << with.status;
  // "SWVHOST release <rel> built by <user> on <date>\n": the host's record, not the
  // probe library's.
  const std::string head = "SWVHOST release " + kRelease + " built by ";
  ASSERT_EQ(with.out.rfind(head, 0), 0u) << with.out;
  ASSERT_GT(with.out.size(), head.size() + 4 + kDate.size() + 1);
  std::string tail = with.out.substr(with.out.size() - (4 + kDate.size() + 1));
  EXPECT_EQ(tail.substr(0, 4), " on ");
  EXPECT_TRUE(matches(tail.substr(4, kDate.size()), kDate)) << tail;
  EXPECT_EQ(tail.back(), '\n');

  RunResult without = run(SWV_HOST_WITHOUT, SWV_PROBE_LIB);
  ASSERT_TRUE(WIFEXITED(without.status) && WEXITSTATUS(without.status) == 0) << without.status;
  EXPECT_EQ(without.out, "\n"); // empty what-string
}

} // namespace
