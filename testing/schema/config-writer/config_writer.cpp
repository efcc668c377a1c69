// config-writer: writes the daemons' schema database and their configuration
// under the system root ($TAVIX_ROOT), for tests and the demo.
//
//   config-writer schema
//       writes "/var/run/db/schema.db" from the daemons' schema description.
//   config-writer config [--committed | --pending] [--candidate] [--sequence N] FILE
//       builds the configuration from the "set" statements of FILE ("-":
//       standard input) and renames it over the committed file
//       "/var/run/db/veltrin.data" and the pending file ".../veltrin.data+"
//       (only one of them with --committed or --pending). Each daemon gets
//       sequence word N and its notification bit; by default N is one more
//       than the committed file held for portiqd (1 for a new file). With
//       --candidate the same configuration is also the candidate database
//       "/var/run/db/veltrin.db" the management daemon keeps, as it stands
//       right after a commit (nothing uncommitted).
//
// Exit status 0, or 1 with a message on standard error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "daemon_config.h"
#include "sysroot.h"

namespace {

using namespace tavix::testing;

int usage() {
  fprintf(stderr, "usage: config-writer schema\n"
                  "       config-writer config [--committed | --pending] [--candidate] "
                  "[--sequence N] FILE\n");
  return 1;
}

void mkdirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); i++)
    if (i == dir.size() || dir[i] == '/')
      mkdir(dir.substr(0, i).c_str(), 0755);
}

int write_schema() {
  std::string path = tavix::sysroot_path(kSchemaFile);
  mkdirs(path.substr(0, path.rfind('/')));
  std::string error;
  if (write_schema_file(path, kDaemonSchema, &error) != 0) {
    fprintf(stderr, "config-writer: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

int write_config(int argc, char **argv) {
  bool committed = true, pending = true, candidate = false, have_seq = false;
  uint32_t sequence = 0;
  const char *file = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--committed") == 0) {
      pending = false;
    } else if (strcmp(argv[i], "--pending") == 0) {
      committed = false;
    } else if (strcmp(argv[i], "--candidate") == 0) {
      candidate = true;
    } else if (strcmp(argv[i], "--sequence") == 0 && i + 1 < argc) {
      sequence = uint32_t(strtoul(argv[++i], nullptr, 0));
      have_seq = true;
    } else if (file == nullptr) {
      file = argv[i];
    } else {
      return usage();
    }
  }
  if (file == nullptr || (!committed && !pending))
    return usage();
  std::string text;
  if (strcmp(file, "-") == 0) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file);
    if (!in) {
      fprintf(stderr, "config-writer: cannot read %s\n", file);
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string schema = tavix::sysroot_path(kSchemaFile);
  std::string data = tavix::sysroot_path(kCommittedFile);
  mkdirs(data.substr(0, data.rfind('/')));
  if (!have_seq)
    sequence = config_file_sequence(schema, data, "portiqd") + 1;
  for (const char *target : {committed ? kCommittedFile : nullptr, pending ? kPendingFile : nullptr,
                             candidate ? kCandidateFile : nullptr}) {
    if (target == nullptr)
      continue;
    std::string error;
    if (write_config_file(schema, tavix::sysroot_path(target), text, sequence, &error) != 0) {
      fprintf(stderr, "config-writer: %s: %s\n", file, error.c_str());
      return 1;
    }
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "schema") == 0 && argc == 2)
    return write_schema();
  if (argc >= 3 && strcmp(argv[1], "config") == 0)
    return write_config(argc - 2, argv + 2);
  return usage();
}
