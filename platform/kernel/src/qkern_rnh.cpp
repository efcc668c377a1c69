// Composite next-hop queries (qkern/qrnh.h) over the records tests fill.
#include <qkern/qrnh.h>

extern "C" {

int rnh_comp_get_func(const struct rnh_comp *comp) {
  return comp->rc_func;
}

int rnh_comp_get_nhsubtype(const struct rnh_comp *comp) {
  return comp->rc_subtype;
}

const char *rnh_comp_get_variable_loc_start(const struct rnh_comp *comp) {
  return comp->rc_varloc != nullptr ? comp->rc_varloc : "";
}

} // extern "C"
