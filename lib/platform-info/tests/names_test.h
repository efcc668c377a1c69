// Helpers of the name tests: a producer's or list operation's answer as one
// comparable text ("lcc0-re0,lcc1-re0", "EINVAL", ...), and a table of cases
// run against the platform a fixture loads.
#ifndef TAVIX_LIB_PLATFORM_INFO_TESTS_NAMES_TEST_H
#define TAVIX_LIB_PLATFORM_INFO_TESTS_NAMES_TEST_H

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace tavix::pinfo_test {

inline std::string errno_name(int e) {
  switch (e) {
  case EINVAL:
    return "EINVAL";
  case ERANGE:
    return "ERANGE";
  case ENOMEM:
    return "ENOMEM";
  case EHOSTDOWN:
    return "EHOSTDOWN";
  case EFTYPE:
    return "EFTYPE";
  case EOPNOTSUPP:
    return "EOPNOTSUPP";
  case ENOENT:
    return "ENOENT";
  default:
    return "errno " + std::to_string(e);
  }
}

// A producer under the buffer convention, with an 85-byte buffer: the name,
// or the errno name of a failure.
inline std::string form(const std::function<int(char *, size_t *)> &f) {
  char buf[MCHASSIS_RE_NAME_SIZE];
  std::memset(buf, 'x', sizeof buf);
  size_t len = sizeof buf;
  errno = 0;
  int r = f(buf, &len);
  if (r == 0)
    return buf;
  if (r != -1)
    return "result " + std::to_string(r);
  return errno_name(errno);
}

// A list operation on a 64-slot list: the names joined with ",", or the
// errno name of a negative result.
inline std::string names(const std::function<int(mchassis_re_name_t *)> &f) {
  mchassis_re_name_t list[MCHASSIS_RE_LIST_MAX];
  std::memset(list, 'x', sizeof list);
  errno = 0;
  int n = f(list);
  if (n < 0)
    return errno_name(errno);
  std::string out;
  for (int i = 0; i < n && i < MCHASSIS_RE_LIST_MAX; i++) {
    if (i != 0)
      out += ",";
    out += std::string(list[i], strnlen(list[i], sizeof list[i]));
  }
  return out;
}

inline std::string yes(int v) {
  return v != 0 ? "1" : "0";
}

struct NameCase {
  const char *what;
  std::function<std::string()> got;
  std::string want;
};

inline void run_cases(const std::vector<NameCase> &cases) {
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got(), c.want);
  }
}

} // namespace tavix::pinfo_test

#endif
