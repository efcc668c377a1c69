// orben's state file: the record kept across the reboot of an image install
// (state_file.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_STATE_FILE_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_STATE_FILE_H

#include <stddef.h>
#include "orbend.h"

namespace tavix::orben {

// ---- state file --------------------------------------------------------------------
#define ORBEND_STATE_FILE "orbend.state"
#define ORBEND_SM_STATE_UPGRADING 8

// What the state-file reader returns. In memory only, with a real pointer:
// 4144 bytes on a 32-bit build, natural pointer width here.
typedef struct orbend_pers_state {
  int sm_state;
  long port;
  char *cert;
  char orbsrv_url[ORBEND_TEXT_LEN];
  char orbsrv_parent_url[ORBEND_TEXT_LEN];
  char image_version[ORBEND_TEXT_LEN];
  char new_image_version[ORBEND_TEXT_LEN];
  char act_code[36];
} orbend_pers_state_t;

// Writes the state document to path (a real path: callers resolve it); the XML
// writer's last result (>= 0), or a negative value when a step or the save
// failed.
int orbend_update_state_file(const char *path, int state, const char *new_version);
// Reads the document; a new record (free cert and the record), or NULL.
orbend_pers_state_t *orbend_read_orbend_state(const char *path);
// The same, from a buffer (the fuzz target's entry).
orbend_pers_state_t *orbend_read_orbend_state_buffer(const char *data, size_t len);
// Removes the file when path is not empty; a missing file is no error.
void orbend_remove_file(const char *path);
// The state file's path (persistent directory + "orbend.state", resolved under the root).
void orbend_state_file_path(char *buf, size_t size);

} // namespace tavix::orben

#endif
