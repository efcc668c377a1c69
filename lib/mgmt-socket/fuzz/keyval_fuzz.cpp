// Fuzz target of the key-value argument parser, alone and through the
// command-table walk in key-value mode (replies go to /dev/null).
#include "mgmt_sock.h"

#include "name_tree.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Walks every parsed argument name and aborts when the string lookup for a listed name fails or
// yields 1024 bytes or more; the integer lookup is called only to exercise it.
int leaf(mgmt_sock_t *, ms_parse_state_t *mps, char *) {
  if (mps->mps_args != nullptr)
    for (name_tree_node_t *n = name_tree_next_node(mps->mps_args, nullptr); n != nullptr;
         n = name_tree_next_node(mps->mps_args, n)) {
      const char *v = ms_parse_get_arg_str(mps, n->nn_name);
      if (v == nullptr || std::strlen(v) >= 1024)
        std::abort();
      (void)ms_parse_get_arg_int(mps, n->nn_name);
    }
  return 0;
}

const ms_parse_entry_t sub[] = {
    {"leaf", "A leaf", 2, nullptr, leaf},
    {nullptr, nullptr, 9, nullptr, leaf},
};
// "set" runs leaf directly, while "show" descends into sub, so "show leaf" reaches the same
// handler one table down.
const ms_parse_entry_t root[] = {
    {"set", "Set", 1, nullptr, leaf},
    {"show", "Show", 3, sub, nullptr},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  name_tree *t = ms_parse_keyval_args(text.c_str());
  ms_parse_free_args(t);

  // Static, so the /dev/null sink is opened once per process and reused for every input.
  static mgmt_sock_t *sink = mgmt_sock_fdopen(open("/dev/null", O_WRONLY), 0);
  // The same text goes through three times: after a direct command, after a nested one, and bare,
  // where its first word is taken as the command.
  std::string line = "set " + text;
  ms_parse_line_ex(sink, line.data(), root, nullptr, "s", 1);
  line = "show leaf " + text;
  ms_parse_line_ex(sink, line.data(), root, nullptr, "s", 1);
  line = text;
  ms_parse_line_ex(sink, line.data(), root, nullptr, "s", 1);
  return 0;
}
