// Fuzz target of the relay of forwarded replies: the program is a host of
// libdovar, the other engine is the far end of a socket pair, and the reply
// is relayed with the package reader (relay, token callback and the stack of
// open elements). Any answer must end in a result (1, 60 or a package result)
// without a crash, a leak or a wait.
#include "answer_peer.h"

namespace fz = tavix::dovar_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static void *lib = fz::load_library();
  static auto read_reply =
      fz::symbol<decltype(&re_package_read_reply)>(lib, "re_package_read_reply");
  if (size > fz::kMaxAnswer)
    return 0;
  fz::AnswerPeer peer;
  if (peer.peer() == nullptr)
    return 0;
  vosd_host_reset();
  peer.answer(data, size);
  read_reply(nullptr, peer.peer());
  return 0;
}
