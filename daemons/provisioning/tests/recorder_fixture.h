// Test side of the recorder program (recorder.cpp): installs it under a
// test's system root as an outside program, writes its scenario and reads
// back what each call recorded.
#ifndef TAVIX_DAEMONS_PROVISIONING_TESTS_RECORDER_FIXTURE_H
#define TAVIX_DAEMONS_PROVISIONING_TESTS_RECORDER_FIXTURE_H

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "temp_root.h"

namespace tavix::orben_test {

// One line of the recorder's log: a call (argv set) or a signal it got.
struct RecordedCall {
  int pid = 0;
  std::vector<std::string> argv;
  int signal = 0;
};

// Installs the recorder at sys_path (a symbolic link to the program).
inline void install_recorder(const tavix::testing::TempRoot &root, const std::string &sys_path) {
  std::string dir = sys_path.substr(0, sys_path.rfind('/'));
  root.mkdirs(dir);
  std::string at = root.path(sys_path);
  unlink(at.c_str());
  EXPECT_EQ(symlink(ORBEN_RECORDER, at.c_str()), 0) << at;
}

// Installs a shell script at sys_path that hands its arguments to the
// recorder under its own name (for programs run as "/bin/sh script ...").
inline void install_recorder_script(const tavix::testing::TempRoot &root,
                                    const std::string &sys_path) {
  std::string body = "#!/bin/sh\nRECORDER_ARGV0=\"$0\" exec ";
  body.append(ORBEN_RECORDER).append(" \"$@\"\n");
  root.write_file(sys_path, body);
  chmod(root.path(sys_path).c_str(), 0755);
}

inline void set_scenario(const tavix::testing::TempRoot &root, const std::string &name,
                         const std::string &steps) {
  root.write_file("/etc/recorder/" + name, steps);
}

// Parses the recorder's own JSON lines (strings with \" \\ and \u00XX
// escapes, integers).
inline std::string json_string(const std::string &s, size_t &i) {
  std::string out;
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    ++i;
    if (s[i] == 'u') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16)));
      i += 4;
    } else {
      out.push_back(s[i]);
    }
  }
  ++i;
  return out;
}

inline std::vector<RecordedCall> recorded(const tavix::testing::TempRoot &root,
                                          const std::string &name) {
  std::vector<RecordedCall> out;
  std::ifstream in(root.path("/var/log/recorder/" + name + ".jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    RecordedCall c;
    size_t p = line.find("\"pid\":");
    if (p != std::string::npos)
      c.pid = std::stoi(line.substr(p + 6));
    p = line.find("\"signal\":");
    if (p != std::string::npos)
      c.signal = std::stoi(line.substr(p + 9));
    p = line.find("\"argv\":[");
    if (p != std::string::npos) {
      size_t i = p + 8;
      while (i < line.size() && line[i] == '"') {
        c.argv.push_back(json_string(line, i));
        if (i < line.size() && line[i] == ',')
          ++i;
      }
    }
    out.push_back(c);
  }
  return out;
}

// The recorded lines once there are at least n (waits up to 10 s).
inline std::vector<RecordedCall> wait_recorded(const tavix::testing::TempRoot &root,
                                               const std::string &name, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<RecordedCall> got = recorded(root, name);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got = recorded(root, name);
  }
  return got;
}

} // namespace tavix::orben_test

#endif
