// Configuration readers that answer one question each: a login user's
// account and authentication records, a value, text or toggle named by
// attribute from a caller's command record, whether a PPP RFC-compliance
// number is configured, which guest-network-function ids the network slices
// configure, and the removal of the propagation database files.
//
// Password texts are secrets: the copies a record owns are wiped before they
// are freed, and the shared text buffer they were read through is wiped right
// after the copy.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "access_internal.h"
#include "ddl_util.h"

using namespace tavix::varnel::access;

namespace {

constexpr uint32_t kUseDefault = 0x10; // an absent attribute yields its default
constexpr uint32_t kReadOnlyOpen = 0x80;
constexpr int kGnfIds = 10;              // the callers' room; more are not stored
constexpr int kEventFilenameReason = 11; // errmsg_varnel_tags: "filename", "reason"

// ---- Records ------------------------------------------------------------------------

// A copy of the attribute's text (secrets decoded), or NULL when absent.
// With wipe, the shared text buffer is cleared after the copy.
char *copy_string(void *obj, const char *name, bool wipe = false) {
  const char *text = nullptr;
  if (!dax_get_string_by_name(obj, name, &text) || !text)
    return nullptr;
  char *copy = strdup(text);
  if (wipe)
    explicit_bzero(const_cast<char *>(text), strlen(text));
  return copy;
}

void *child(void *obj, const char *name) {
  void *o = nullptr;
  if (!dax_get_object_by_name(obj, name, &o, 0))
    return nullptr;
  return o;
}

// Gives back an object of a record: plain attributes come without holds.
void give_back(void **o) {
  if (*o && hdr(*o)->do_model != MODEL_ATTRIB)
    dax_release_object(o);
  *o = nullptr;
}

void free_secret(char **text) {
  if (*text) {
    explicit_bzero(*text, strlen(*text));
    free(*text);
    *text = nullptr;
  }
}

// ---- Command-record attribute lookup ---------------------------------------------

ddl_node_t *deref(ddl_node_t *n) {
  return n && n->dn_type == TYPE_OBJREF ? ddl_node_ref(n) : n;
}

// The child node called name of node (object references followed), or NULL.
ddl_node_t *child_node(ddl_node_t *node, const char *name) {
  node = deref(node);
  if (!node || !name)
    return nullptr;
  for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return c;
  return nullptr;
}

const char *default_text(const ddl_node_t *node) {
  return static_cast<const char *>(ddl_sptr(&node->dn_default));
}

// The attribute of obj for node, inactive ones included; NULL when absent.
// Groups views made for it are freed with release().
struct Attribute {
  void *obj = nullptr;
  Attribute(void *holder, ddl_node_t *node) {
    if (holder && node)
      obj = dom_get_child(holder, node, 0);
  }
  ~Attribute() {
    if (obj)
      ddl_free_if_groups(obj);
  }
  Attribute(const Attribute &) = delete;
  Attribute &operator=(const Attribute &) = delete;
};

int length_from_dop(void *obj, const char *name, uint32_t flags) {
  if (!obj)
    return 0;
  Access bracket;
  ddl_node_t *node = child_node(node_of(obj), name);
  if (!node)
    return 0;
  Attribute a(obj, node);
  if (!a.obj) {
    if (!(flags & kUseDefault))
      return 0;
    const char *d = default_text(node);
    return d ? int(strlen(d)) + 1 : 0;
  }
  const ddl_type_info_t *t = varnel_type_ops(a.obj, node, 0);
  int vlen = 0;
  const void *v = dom_row(a.obj)->dm_value(a.obj, node, &vlen);
  int length = 0;
  if (!v || !t || !t->ti_to_length || t->ti_to_length(node, v, &length, flags) != 0)
    return 0;
  return length;
}

char *string_from_dop(void *obj, const char *name, uint32_t flags, char *buf, int size) {
  if (!buf || !obj)
    return nullptr;
  Access bracket;
  ddl_node_t *node = child_node(node_of(obj), name);
  if (!node)
    return nullptr;
  Attribute a(obj, node);
  if (!a.obj && !(flags & kUseDefault))
    return nullptr;
  return ddl_value_text(a.obj, node, buf, size, flags) == 0 ? buf : nullptr;
}

// The 32-bit identifier of a list element, starting from 0: a text form is
// rendered and parsed, an internal form copied (at most 4 bytes).
uint32_t ident_value(void *ident) {
  uint32_t id = 0;
  if (!ident)
    return id;
  ddl_node_t *node = node_of(ident);
  int vlen = 0;
  const void *v = dom_row(ident)->dm_value(ident, node, &vlen);
  if (!v || !node)
    return id;
  if (ddl_need_string_convert(ident)) {
    const ddl_type_info_t *t = varnel_type_ops(ident, node, 0);
    int tl = 0;
    if (!t || !t->ti_to_length || t->ti_to_length(node, v, &tl, DTF_READ_FORM) != 0 || tl <= 0 ||
        tl > 1024)
      return id;
    char text[1024];
    if (ddl_value_text(ident, node, text, tl, DTF_READ_FORM) != 0)
      return id;
    uint32_t pflags = 0;
    uint32_t parsed = 0;
    if (ddl_type_from_string_flags(node, &parsed, sizeof parsed, &pflags, text, nullptr, 0) == 0)
      id = parsed;
    return id;
  }
  memcpy(&id, v, size_t(vlen < 4 ? (vlen > 0 ? vlen : 0) : 4));
  return id;
}

// The list at path below db's root, with a view reference, or NULL.
void *find_list(void *db, const char *const *path) {
  void *root = db_root_get(db);
  return root ? db_find_by_name(db, root, path, 0, nullptr, 0) : nullptr;
}

} // namespace

// ---- Users --------------------------------------------------------------------------

extern "C" void ddl_get_user(void *obj, ddl_user_t *user) {
  if (!obj || !user)
    return;
  memset(user, 0, sizeof *user);
  user->du_user_name = copy_string(obj, "user-name");
  user->du_full_name = copy_string(obj, "full-name");
  user->du_class = copy_string(obj, "class");
  user->du_authentication = child(obj, "authentication");
  dax_get_uint_by_name(obj, "uid", &user->du_uid);
  dax_get_int_by_name(obj, "shell", &user->du_shell);
}

extern "C" void ddl_free_user(ddl_user_t *user) {
  if (!user)
    return;
  free(user->du_user_name);
  free(user->du_full_name);
  free(user->du_class);
  give_back(&user->du_authentication);
  memset(user, 0, sizeof *user);
}

extern "C" void ddl_get_user_auth(void *obj, ddl_user_auth_t *auth) {
  if (!obj || !auth)
    return;
  memset(auth, 0, sizeof *auth);
  auth->dua_plain_text_password = ddl_get_toggle_from_dop(obj, "plain-text-password");
  auth->dua_plain_text_password_value = copy_string(obj, "plain-text-password-value", true);
  auth->dua_encrypted_password = copy_string(obj, "encrypted-password", true);
  auth->dua_no_public_keys = ddl_get_toggle_from_dop(obj, "no-public-keys");
  auth->dua_ssh_rsa = child(obj, "ssh-rsa");
  auth->dua_ssh_dsa = child(obj, "ssh-dsa");
  auth->dua_ssh_ecdsa = child(obj, "ssh-ecdsa");
  auth->dua_ssh_ed25519 = child(obj, "ssh-ed25519");
  auth->dua_load_key_file = copy_string(obj, "load-key-file");
}

extern "C" void ddl_free_user_auth(ddl_user_auth_t *auth) {
  if (!auth)
    return;
  free_secret(&auth->dua_plain_text_password_value);
  free_secret(&auth->dua_encrypted_password);
  free(auth->dua_load_key_file);
  give_back(&auth->dua_ssh_rsa);
  give_back(&auth->dua_ssh_dsa);
  give_back(&auth->dua_ssh_ecdsa);
  give_back(&auth->dua_ssh_ed25519);
  memset(auth, 0, sizeof *auth);
}

// ---- Command records ------------------------------------------------------------

extern "C" uint32_t ddl_get_value(const ddl_command_t *cmd, const char *name, uint32_t flags) {
  if (!cmd)
    return 0;
  Access bracket;
  ddl_node_t *node = child_node(cmd->dcmd_node, name);
  if (!node)
    return 0;
  Attribute a(cmd->dcmd_object, node);
  if (!a.obj) {
    const char *d = (flags & kUseDefault) ? default_text(node) : nullptr;
    return d ? uint32_t(strtoul(d, nullptr, 0)) : 0;
  }
  // The first word of the stored value, never more than the value holds.
  int vlen = 0;
  const void *v = dom_row(a.obj)->dm_value(a.obj, node, &vlen);
  uint32_t word = 0;
  if (v && vlen > 0)
    memcpy(&word, v, size_t(vlen < 4 ? vlen : 4));
  return word;
}

extern "C" int ddl_get_value_length_from_dop(void *obj, const char *name, uint32_t flags) {
  return length_from_dop(obj, name, flags);
}

extern "C" int ddl_get_value_length(const ddl_command_t *cmd, const char *name, uint32_t flags) {
  if (!cmd)
    return 0;
  int n = length_from_dop(cmd->dcmd_object, name, flags);
  if (n == 0 && cmd->dcmd_object2)
    n = length_from_dop(cmd->dcmd_object2, name, flags);
  return n;
}

extern "C" char *ddl_get_value_string_from_dop(void *obj, const char *name, uint32_t flags,
                                               char *buf, int size) {
  return string_from_dop(obj, name, flags, buf, size);
}

extern "C" char *ddl_get_value_string(const ddl_command_t *cmd, const char *name, uint32_t flags,
                                      char *buf, int size) {
  if (!cmd)
    return nullptr;
  char *r = string_from_dop(cmd->dcmd_object, name, flags, buf, size);
  if (!r && cmd->dcmd_object2)
    r = string_from_dop(cmd->dcmd_object2, name, flags, buf, size);
  return r;
}

extern "C" int ddl_get_toggle_from_dop(void *obj, const char *name) {
  if (!obj)
    return 0;
  Access bracket;
  ddl_node_t *node = child_node(node_of(obj), name);
  if (!node)
    return 0;
  Attribute a(obj, node);
  return a.obj != nullptr;
}

extern "C" int ddl_get_toggle(const ddl_command_t *cmd, const char *name) {
  return cmd ? ddl_get_toggle_from_dop(cmd->dcmd_object, name) : 0;
}

extern "C" int ddl_value_text(void *obj, ddl_node_t *node, char *buf, int length, uint32_t flags) {
  if (!node || !buf || length <= 0)
    return 1;
  if (!obj) {
    const char *d = default_text(node);
    if (!d)
      return 1;
    // A text as long as the buffer is cut: the buffer always holds a text.
    strncpy(buf, d, size_t(length) - 1);
    buf[length - 1] = '\0';
    return 0;
  }
  int vlen = 0;
  const void *v = dom_row(obj)->dm_value(obj, node, &vlen);
  if (!v)
    return 1;
  if (ddl_object_is_variable(obj)) {
    size_t n = strnlen(static_cast<const char *>(v), size_t(vlen > 0 ? vlen : 0));
    if (n > size_t(length) - 1)
      n = size_t(length) - 1;
    memcpy(buf, v, n);
    buf[n] = '\0';
    return 0;
  }
  const ddl_type_info_t *t = varnel_type_ops(obj, node, flags);
  if (!t || !t->ti_to_string)
    return 1;
  return t->ti_to_string(node, v, buf, length, flags);
}

// ---- PPP compliance and network slices -----------------------------------------

extern "C" int ddl_ppp_is_rfc_compliance_configured(void *db, uint32_t number) {
  static const char *const kPath[] = {"access", "ppp-options", "compliance", "rfc", nullptr};
  if (!db)
    return 0;
  Access bracket;
  void *list = find_list(db, kPath);
  if (!list)
    return 0;
  void *ident = nullptr;
  for (void *e = db_traverse_container(db, list, nullptr, &ident, 1); e;
       e = db_traverse_container(db, list, e, &ident, 1)) {
    if (ident_value(ident) == number) {
      db_traverse_container_cleanup(db, list, e, ident);
      ddl_clear_ref(list);
      return 1;
    }
  }
  ddl_clear_ref(list);
  return 0;
}

extern "C" int get_network_slices_gnf_ids(uint32_t *ids, int) {
  static const char *const kPath[] = {"chassis", "network-slices", "guest-network-functions", "gnf",
                                      nullptr};
  if (!ids)
    return 0;
  // The committed file is mapped read-only: a reader changes nothing in it.
  std::string path = tavix::varnel::path_entry("path_veltrin_data", "/var/run/db/veltrin.data");
  void *db = db_open2(path.c_str(), nullptr, nullptr, kReadOnlyOpen, 0);
  if (!db) {
    int err = errno;
    tavs_error("Could not open '%s'", path.c_str());
    varnel_log_event(3, "UI_DBASE_OPEN_FAILED", kEventFilenameReason,
                     "UI_DBASE_OPEN_FAILED: Database open failed for file '%s': %s", path.c_str(),
                     strerror(err));
    return 0;
  }
  int n = 0;
  {
    Access bracket;
    if (void *list = find_list(db, kPath)) {
      void *ident = nullptr;
      for (void *e = db_traverse_container(db, list, nullptr, &ident, 1); e;
           e = db_traverse_container(db, list, e, &ident, 1)) {
        ids[n++] = ident_value(ident);
        if (n == kGnfIds) {
          db_traverse_container_cleanup(db, list, e, ident);
          break;
        }
      }
      ddl_clear_ref(list);
    }
  }
  db_close(db);
  return n;
}

extern "C" int is_configured_gnf(uint32_t id) {
  uint32_t ids[kGnfIds];
  int n = get_network_slices_gnf_ids(ids, kGnfIds);
  for (int i = 0; i < n; i++)
    if (ids[i] == id)
      return 1;
  return 0;
}

extern "C" int update_propagation_db_enabled(void) {
  unlink(
      tavix::varnel::path_entry("path_veltrin_prop_data", "/var/run/db/veltrin-prop.data").c_str());
  unlink(tavix::varnel::path_entry("path_veltrin_prop_conf", "/config/veltrin-prop.conf").c_str());
  return 0;
}
