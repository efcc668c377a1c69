// Placeholders for the calls of upcalls.h whose defining layer is not part of
// the library yet: each answers what its callers treat as neutral. A layer
// that defines one of these names removes its placeholder here.
#include "ddl_store.h"
#include "upcalls.h"
