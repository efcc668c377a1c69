// Fuzz target of the reply reader: the program is a host of libdovar, the
// other engine is the far end of a socket pair. The first input byte picks
// the reader flags, the rest is what the other engine answers, followed by
// the end of input. Any reply must end in a result (0, 1 or 60) without a
// crash, a leak or a wait.
#include "answer_peer.h"

namespace fz = tavix::dovar_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static void *lib = fz::load_library();
  static auto send_rpc = fz::symbol<decltype(&re_send_rpc)>(lib, "re_send_rpc");
  static auto clear_url = fz::symbol<decltype(&clear_other_re_url)>(lib, "clear_other_re_url");
  if (size == 0 || size - 1 > fz::kMaxAnswer)
    return 0;
  const int flags = data[0] & (RE_REPLY_ERRORS_ONLY | RE_REPLY_QUIET | RE_REPLY_COMMIT_RESULTS |
                               RE_REPLY_ERRORS_AS_WARNINGS);
  fz::AnswerPeer peer;
  if (peer.peer() == nullptr)
    return 0;
  vosd_host_reset();
  peer.answer(data + 1, size - 1);
  int rc = send_rpc(nullptr, peer.peer(), "<rpc><get-software-information/></rpc>\n", 1, flags);
  if (rc != 0 && rc != 1 && rc != 60)
    std::abort();
  clear_url();
  return 0;
}
