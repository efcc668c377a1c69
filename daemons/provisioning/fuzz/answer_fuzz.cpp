// Server answers from the fuzzer, parsed as a bootstrap answer from the
// current (configured) server: redirect information is recorded under it,
// onboarding data fills the record and its configuration entries. Every
// input must end in 200, 1000 or 2000 with everything released.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "orbend_client.h"
#include "orbend_server_list.h"

using namespace tavix::orben;

namespace {

int make_entry(void *node, const char *config, orbend_vnf_entry_t ***tail) {
  auto *n = static_cast<xmlNode *>(node);
  if (n->name == nullptr || n->name[0] == 'x')
    return 0;
  auto *e = static_cast<orbend_vnf_entry_t *>(std::calloc(1, sizeof(orbend_vnf_entry_t)));
  e->name = strdup(reinterpret_cast<const char *>(n->name));
  e->conf_op = strdup("merge");
  e->config = strdup(config);
  **tail = e;
  *tail = &e->next;
  return 1;
}

constexpr const char *kUrl = "https://orbsrv.example";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static orbend_t *o = [] {
    // Scripts decode into the persistent directory: keep it private.
    char tmpl[] = "/tmp/orben-fuzz-XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
      setenv("TAVIX_ROOT", tmpl, 1);
    logging_set_capture([](void *, const logging_record_t *) {}, nullptr);
    orbend_t *obj = orbend_init();
    obj->hooks.create_conf_entry = make_entry;
    orbend_server_entry_t *e =
        orbend_allocate_server_entry(kUrl, std::strlen(kUrl) + 1, ORBEND_ENTRY_SERVER, nullptr);
    tavix::base::LockGuard guard(obj->mutex);
    orbend_list_append(&obj->server_list, e);
    orbend_copy_to_current_entry(obj, e);
    return obj;
  }();
  int r = orbend_parse_XML_buffer(reinterpret_cast<const char *>(data), size, kUrl);
  if (r != ORBEND_RESULT_ONBOARDING && r != ORBEND_RESULT_REDIRECT && r != ORBEND_RESULT_UNUSABLE)
    std::abort();
  tavix::base::LockGuard guard(o->mutex);
  orbend_cleanup_server_resp_obj(&o->onboarding);
  orbend_delete_server_list(&o->server_list.sl_first->children);
  return 0;
}
