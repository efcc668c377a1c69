// The shape of the shipped library: it needs only the C library (besides the
// sanitizer runtimes of an instrumented build), not even the loader that the
// static C++ runtime calls for thread-local storage and unwind tables, and
// exports exactly the names of its interface, which the version script lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

std::set<std::string> lines_of(const std::string &command) {
  std::set<std::string> out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr)
    return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    if (!s.empty())
      out.insert(s);
  }
  pclose(p);
  return out;
}

TEST(DovarShape, NeedsOnlyTheCLibrary) {
  auto needed = lines_of(std::string("readelf -d '") + DOVAR_LIB +
                         "' | sed -n 's/.*Shared library: \\[\\(.*\\)\\]/\\1/p'");
  ASSERT_TRUE(needed.count("libc.so.6")) << "readelf found nothing";
  for (const std::string &n : needed) {
    bool sanitizer = n.rfind("libasan", 0) == 0 || n.rfind("libubsan", 0) == 0 ||
                     n.rfind("libclang_rt.", 0) == 0;
    EXPECT_TRUE(n == "libc.so.6" || sanitizer) << n;
  }
}

// No name is left for the loader to give: the runtime's calls into it are
// answered inside (loader_calls.cpp) and reach it by dlsym.
TEST(DovarShape, CallsNothingOfTheLoaderByLink) {
  auto undefined =
      lines_of(std::string("nm -D --undefined-only '") + DOVAR_LIB + "' | awk '{print $2}'");
  ASSERT_FALSE(undefined.empty()) << "nm found nothing";
  for (const std::string &u : undefined) {
    EXPECT_EQ(u.rfind("__tls_get_addr", 0), std::string::npos) << u;
    EXPECT_EQ(u.rfind("_dl_find_object", 0), std::string::npos) << u;
  }
}

TEST(DovarShape, ExportsExactlyItsInterface) {
  std::set<std::string> expected;
  std::ifstream map(DOVAR_MAP);
  std::string word;
  bool global = false;
  while (map >> word) {
    if (word == "global:")
      global = true;
    else if (word == "local:")
      global = false;
    else if (global && word.back() == ';')
      expected.insert(word.substr(0, word.size() - 1));
  }
  auto exported =
      lines_of(std::string("nm -D --defined-only '") + DOVAR_LIB + "' | awk '{print $3}'");
  for (const std::string &e : exported) {
    if (e.rfind("tavix_", 0) == 0 && e.find("_libdovar_sw_version") != std::string::npos)
      continue; // the library's own version record
    EXPECT_TRUE(expected.count(e)) << "unexpected export " << e;
  }
  for (const std::string &e : expected) {
    if (e.find('*') != std::string::npos)
      continue;
    EXPECT_TRUE(exported.count(e)) << "missing export " << e;
  }
}

} // namespace
