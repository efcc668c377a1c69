// The master password: loaded from its file into the database header and a
// process copy, so every process that maps the database can decode stored
// secrets with it; and the weak-secret check of newly set secrets. Every
// buffer that held the password or a decoded secret is wiped after use.
#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <passwdqc.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "platform_hooks.h"
#include "store_internal.h"
#include "sysroot.h"
#include "unrd.h"

using namespace tavix::varnel;

namespace {

char *g_process_copy; // process-wide, unguarded

void wipe_free(char *p) {
  if (p) {
    explicit_bzero(p, strlen(p));
    free(p);
  }
}

std::string prefix() {
  using fn = const char *(*)(void);
  auto g = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, "path_veltrin_prefix"));
  const char *p = g ? g() : nullptr;
  return p ? p : "";
}

} // namespace

extern "C" const char *db_master_password_get(void *db) {
  db_header_t *h = db_header(db);
  if (h)
    if (const char *p = bp<const char>(h->dh_master_password))
      return p;
  return g_process_copy;
}

extern "C" void db_master_password_clear(void *db) {
  if (db_header_t *h = db_header(db)) {
    if (char *p = bp<char>(h->dh_master_password)) {
      explicit_bzero(p, strlen(p));
      dbm_free(db, p);
    }
    h->dh_master_password = DB_OFFSET_NULL;
  }
  wipe_free(g_process_copy);
  g_process_copy = nullptr;
}

extern "C" const char *db_master_password_set(void *db, const char *text) {
  db_master_password_clear(db);
  if (!text)
    return nullptr;
  size_t n = strlen(text) + 1;
  if (db) {
    char *copy = static_cast<char *>(dbm_calloc(db, 1, n));
    if (!copy)
      return nullptr;
    memcpy(copy, text, n);
    bp_set(db_header(db)->dh_master_password, copy);
  }
  g_process_copy = strdup(text);
  return db_master_password_get(db);
}

extern "C" int db_master_password_init(void *db) {
  if (!db)
    return 0;
  const char *path[] = {"system", "master-password", "password-configured", nullptr};
  if (!db_find_by_name(db, db_root_get(db), path, 0, nullptr, 0)) {
    db_master_password_clear(db);
    return 0;
  }
  bool known = db_master_password_get(db) != nullptr;
  // The path-table prefix when the process has one; the fixed paths resolve
  // under the system root.
  std::string pre = prefix();
  std::string pending = pre.empty() ? tavix::sysroot_path("/config/unrd-master-password.txt+")
                                    : pre + "/config/unrd-master-password.txt+";
  FILE *f = fopen(pending.c_str(), "r");
  if (!f) {
    if (known)
      return 0;
    f = fopen(tavix::sysroot_path("/config/unrd-master-password.txt").c_str(), "r");
    if (!f)
      return 0;
  }
  char line[1055] = "";
  char decoded[1055] = "";
  if (fgets(line, sizeof line, f)) {
    char *text = line;
    bool ok = true;
    if (strncmp(line, "$8$", 3) == 0) {
      int res = 0, len = sizeof decoded, zero = 0;
      int rc = platform_hook_call("phook_tpm_decode_data_with_mek", &res, "enc_str", line,
                                  "dec_str", decoded, "dec_str_len", &len, "use_old_mek", &zero,
                                  static_cast<const char *>(nullptr));
      ok = rc == PLATFORM_HOOK_HANDLED && res != 0;
      text = decoded;
    }
    if (ok)
      if (char *eq = strchr(text, '=')) {
        char *pw = eq + 1;
        if (strlen(pw) < 1023) {
          size_t l = strlen(pw);
          if (l && pw[l - 1] == '\n')
            pw[l - 1] = '\0';
          db_master_password_set(db, pw);
        }
      }
  }
  // The line and the decoded text held the password in clear.
  explicit_bzero(line, sizeof line);
  explicit_bzero(decoded, sizeof decoded);
  return fclose(f);
}

// A newly set secret, decoded with the master password, is checked for
// strength; a weak one draws a warning naming the reason (never the secret).
extern "C" int db_weak_secret_check(void *db, void *o, ddl_node_t *, const void *value,
                                    int length) {
  const char *master = db_master_password_get(db);
  if (!master || !value || length <= 0)
    return 0;
  std::string stored(static_cast<const char *>(value),
                     strnlen(static_cast<const char *>(value), size_t(length)));
  char plain[1024];
  int weak = 0;
  if (unrd_decode_password(master, stored.c_str(), plain, sizeof plain)) {
    passwdqc_params_qc_t qc{};
    qc.min[0] = INT_MAX;
    qc.min[1] = 24;
    qc.min[2] = 12;
    qc.min[3] = 8;
    qc.min[4] = 7;
    qc.max = 80;
    qc.passphrase_words = 3;
    qc.match_length = 4;
    qc.similar_deny = 1;
    qc.random_bits = 42;
    char empty[] = "";
    struct passwd pw {};
    pw.pw_name = empty;
    pw.pw_gecos = empty;
    pw.pw_dir = empty;
    pw.pw_passwd = empty;
    pw.pw_shell = empty;
    if (const char *reason = passwdqc_check(&qc, plain, nullptr, &pw)) {
      ddl_warn(o, "Weak: %s. Recommend at least length 12 and use of 3 character classes", reason);
      weak = 1;
    }
  }
  explicit_bzero(plain, sizeof plain);
  explicit_bzero(stored.data(), stored.size());
  return weak;
}
