// A per-package action library as the loading process would register it.
#include "ddl_schema.h"

extern "C" __attribute__((visibility("default"))) int qk_validate(ddl_action_call_t *call) {
  return call->ac_code == ACT_VALIDATE ? 7 : -7;
}
