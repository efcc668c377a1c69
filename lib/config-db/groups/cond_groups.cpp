// Conditional groups: a group element with a "when" statement applies only
// on the routing engines, chassis, models, members and cluster nodes it
// names, only while this system is one of its peers, and only inside its
// time window. This file reads a clause into a cond_when_values_t, decides
// whether it matches here and now (caching the answer on the group element),
// keeps the per-group in-effect bit with an event on every change, marks the
// configuration changed where a group's state flips, and keeps the timer
// file whose modification time tells an outside scheduler the next edge.
//
// All state is process-wide and unlocked, like the rest of the view code:
// one thread per process. The evaluation guard stops the change marking of a
// revoked group from re-entering matching through the notification harvest.
//
// Peers are compared as whole blank-separated names: the peer cache holds
// "name " entries and a name matches only an entry equal to it, never a
// substring of a longer one.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <string_view>

#include "ddl_access.h"
#include "groups_internal.h"
#include "logging.h"
#include "schema_client.h"
#include "sysroot.h"
#include "upcalls.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

static_assert(sizeof(cond_when_values_t) == 564);
static_assert(offsetof(cond_when_values_t, cw_end_time) == 80);
static_assert(offsetof(cond_when_values_t, cw_chassis) == 160);
static_assert(offsetof(cond_when_values_t, cw_model) == 240);
static_assert(offsetof(cond_when_values_t, cw_routing_engine) == 320);
static_assert(offsetof(cond_when_values_t, cw_member) == 400);
static_assert(offsetof(cond_when_values_t, cw_node) == 480);
static_assert(offsetof(cond_when_values_t, cw_peers) == 560);
static_assert(sizeof(cond_display_t) == 736);
static_assert(offsetof(cond_display_t, cd_chassis) == 80);
static_assert(offsetof(cond_display_t, cd_model) == 160);
static_assert(offsetof(cond_display_t, cd_routing_engine) == 240);
static_assert(offsetof(cond_display_t, cd_member) == 320);
static_assert(offsetof(cond_display_t, cd_node) == 400);
static_assert(offsetof(cond_display_t, cd_peer) == 480);

namespace {

// Flags of a group element (and of an apply point, bit 22).
constexpr uint64_t kInEffect = 0x400000; // bit 22
constexpr uint64_t kReferred = 0x800000; // bit 23
constexpr uint64_t kAnswer = 0x80000000; // bit 31
// The peer cache and the buffers names are formatted into.
constexpr size_t kPeerCache = 1024;
// Peers text grows in steps of this many bytes.
constexpr size_t kPeersStep = 1024;
// Platform name buffers.
constexpr size_t kPlatformName = 255;
// Field list 2 of errmsg_varnel_tags: "message", "group-name", "reason".
constexpr int kCondGroupsFields = 2;
constexpr int kSecondsPerDay = 86400;
constexpr int64_t kNoEvent = INT64_MAX;

int64_t g_reference = -1;
cond_display_t g_display;
int g_disp_inheritance;
char g_peers[kPeerCache];
bool g_guard;
int64_t g_next_event = kNoEvent;
int g_timer_status;

template <typename F> F bound(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// The reference time, read from the clock and kept while unset.
int64_t reference_now() {
  if (g_reference < 0)
    g_reference = int64_t(time(nullptr));
  return g_reference;
}

// ---- Timer file ----------------------------------------------------------------

std::string timer_path() {
  auto getter = bound<const char *(*)(void)>("path_veltrin_cond_grp_commit");
  const char *p = getter ? getter() : nullptr;
  std::string path = p ? p : "/var/run/cond_grp_commit";
  std::string_view root = sysroot_dir();
  if (!root.empty() && path.compare(0, root.size(), root) != 0)
    return tavix::sysroot_path(path);
  return path;
}

// The timer file's modification time; false when it cannot be read.
bool timer_mtime(int64_t *out) {
  struct stat st;
  g_timer_status = stat(timer_path().c_str(), &st);
  if (g_timer_status != 0)
    return false;
  *out = int64_t(st.st_mtime);
  return true;
}

void timer_set(int64_t t) {
  struct utimbuf times = {time_t(t), time_t(t)};
  g_timer_status = utime(timer_path().c_str(), &times);
}

// Marks the file 1 (a window without a known future edge) when it was 0.
void timer_mark_one() {
  int64_t m;
  if (timer_mtime(&m) && m == 0)
    timer_set(1);
}

// ---- Dates ---------------------------------------------------------------------

// "11:59pm", "7am", "07:30 PM": a time of day with a twelve-hour suffix, as
// a 24-hour "hh:mm" text; false for any other text.
bool twelve_hour(const char *text, char *out, size_t size) {
  int h = 0, m = 0, n = 0;
  char half[3] = "";
  if (sscanf(text, " %2d:%2d %2[apmAPM]%n", &h, &m, half, &n) != 3) {
    m = 0;
    if (sscanf(text, " %2d %2[apmAPM]%n", &h, half, &n) != 2)
      return false;
  }
  if (text[n + strspn(text + n, " ")] != '\0' || h < 1 || h > 12 || m < 0 || m > 59)
    return false;
  bool pm = half[0] == 'p' || half[0] == 'P';
  if (!(half[1] == 'm' || half[1] == 'M') || !(pm || half[0] == 'a' || half[0] == 'A'))
    return false;
  h = h % 12 + (pm ? 12 : 0);
  snprintf(out, size, "%02d:%02d", h, m);
  return true;
}

} // namespace

// The date reader of conditional groups: the library's restricted reader
// (dates, times of day that mean today, "now") plus the twelve-hour form.
// -1 when the text is no time.
extern "C" time_t tavix_getdate(const char *text, const void *) {
  if (!text)
    return -1;
  char hm[16];
  if (twelve_hour(text, hm, sizeof hm))
    return tavix_getdate_restricted(hm, 0, 0);
  return tavix_getdate_restricted(text, 0, 0);
}

namespace {

int64_t date_of(const char *text) {
  return int64_t(tavix_getdate(text, nullptr));
}

// ---- Reading a clause ----------------------------------------------------------

// Copies an object's stored text into an 80-byte field, cut to the field and
// always terminated.
void copy_value(void *o, char *field, size_t size) {
  memset(field, 0, size);
  if (!o)
    return;
  int length = 0;
  const dom_model_t *row = dom_row(o);
  const char *v =
      row->dm_value ? static_cast<const char *>(row->dm_value(o, node_of(o), &length)) : nullptr;
  if (!v || length <= 0)
    return;
  size_t n = strnlen(v, size_t(length));
  if (n > size - 1)
    n = size - 1;
  memcpy(field, v, n);
}

char *peers_of(cond_when_values_t *w) {
  return static_cast<char *>(dg_ptr(w->cw_peers));
}

void free_peers(cond_when_values_t *w) {
  if (char *p = peers_of(w))
    ddl_free(nullptr, p);
  w->cw_peers = 0;
}

// Frees the record's peers list when it goes out of scope.
struct PeersRelease {
  cond_when_values_t *w;
  ~PeersRelease() {
    if (w)
      free_peers(w);
  }
};

// Appends "name " to the peers text of w, growing it in 1024-byte steps.
bool append_peer(cond_when_values_t *w, size_t *cap, const char *name, size_t n) {
  char *p = peers_of(w);
  size_t used = p ? strlen(p) : 0;
  if (used + n + 2 > *cap) {
    size_t grown = *cap;
    while (used + n + 2 > grown)
      grown += kPeersStep;
    auto *q = static_cast<char *>(ddl_calloc(nullptr, 1, grown));
    if (!q)
      return false;
    if (p) {
      memcpy(q, p, used + 1);
      ddl_free(nullptr, p);
    }
    p = q;
    *cap = grown;
    w->cw_peers = dg_word(p);
  }
  memcpy(p + used, name, n);
  p[used + n] = ' ';
  p[used + n + 1] = '\0';
  return true;
}

// Calls fn for every blank-separated name of text; stops when fn is true.
template <typename F> bool any_word(const char *text, F fn) {
  std::string_view s(text ? text : "");
  while (!s.empty()) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos)
      break;
    s.remove_prefix(b);
    size_t e = s.find(' ');
    std::string_view word = s.substr(0, e);
    if (fn(word))
      return true;
    s.remove_prefix(word.size());
  }
  return false;
}

// ---- Platform tests, bound by name --------------------------------------------

int re_group_name_check(const char *name, int re) {
  if (auto f = bound<int (*)(const char *, int)>("mchassis_re_group_name_check"))
    return f(name, re);
  return (strcmp(name, "re0") == 0 || strcmp(name, "re1") == 0) && name[2] - '0' == re;
}
int is_chassis(const char *chassis, const char *re_name, int re, char *buf, size_t size) {
  if (auto f =
          bound<int (*)(const char *, const char *, int, char *, size_t)>("mchassis_is_chassis"))
    return f(chassis, re_name, re, buf, size);
  return 0; // without the platform library no chassis is named
}
int is_model(const char *name) {
  if (auto f = bound<int (*)(const char *)>("mchassis_is_model"))
    return f(name);
  return name[0] == '\0';
}
int is_member(const char *name, int chassis, int re) {
  if (auto f = bound<int (*)(const char *, int, int)>("mchassis_is_member"))
    return f(name, chassis, re);
  return name[0] == '\0';
}
int is_cluster(const char *name, char *buf, size_t size) {
  if (auto f = bound<int (*)(const char *, char *, size_t)>("mchassis_is_cluster"))
    return f(name, buf, size);
  return name[0] == '\0';
}

// ---- Matching ------------------------------------------------------------------

bool field_matches(const char *want, const char *have) {
  return !want[0] || (have[0] && strncmp(want, have, 80) == 0);
}

int match_display(cond_when_values_t *w, const cond_display_t *c) {
  if (w->cw_start_time[0] != '-') {
    if (!c->cd_time[0])
      return 0;
    int64_t t = date_of(c->cd_time), s = date_of(w->cw_start_time);
    if (t == -1 || s == -1 || s > t)
      return 0;
    if (w->cw_end_time[0] != '-') {
      int64_t e = date_of(w->cw_end_time);
      if (e == -1 || t > e)
        return 0;
    }
  }
  if (!field_matches(w->cw_chassis, c->cd_chassis) ||
      !field_matches(w->cw_routing_engine, c->cd_routing_engine) ||
      !field_matches(w->cw_model, c->cd_model) || !field_matches(w->cw_member, c->cd_member) ||
      !field_matches(w->cw_node, c->cd_node))
    return 0;
  if (w->cw_peers) {
    if (!c->cd_peer[0])
      return 0;
    std::string_view peer(c->cd_peer, strnlen(c->cd_peer, sizeof c->cd_peer));
    return any_word(peers_of(w), [&](std::string_view n) { return n == peer; }) ? 1 : 0;
  }
  return 1;
}

// The clause against this system, now; *timed tells whether it had a time
// condition.
int evaluate(void *db, cond_when_values_t *w, bool *timed) {
  *timed = false;
  bool any = w->cw_start_time[0] != '-' || w->cw_end_time[0] != '-' || w->cw_chassis[0] ||
             w->cw_model[0] || w->cw_routing_engine[0] || w->cw_member[0] || w->cw_node[0] ||
             w->cw_peers;
  if (!any)
    return 0;
  int chassis_id = ddl_get_chassis_id();
  int re = ddl_get_routing_engine_number();
  if (w->cw_routing_engine[0] && !w->cw_chassis[0]) {
    if (!groups_match_chassis(db, w->cw_routing_engine, chassis_id, re, 0))
      return 0;
  }
  if (w->cw_chassis[0]) {
    if (w->cw_routing_engine[0] && !re_group_name_check(w->cw_routing_engine, re))
      return 0;
    char name[kPlatformName] = "";
    if (!is_chassis(w->cw_chassis, w->cw_routing_engine, re, name, sizeof name))
      return 0;
    if (name[0] && !groups_match_chassis(db, name, chassis_id, re, 0))
      return 0;
  }
  if (!is_model(w->cw_model))
    return 0;
  if (!is_member(w->cw_member, chassis_id, re))
    return 0;
  {
    char name[kPlatformName] = "";
    if (!is_cluster(w->cw_node, name, sizeof name))
      return 0;
  }
  if (w->cw_peers) {
    bool local = any_word(peers_of(w), [](std::string_view n) {
      std::string name(n);
      return cond_groups_is_local_peer(name.c_str()) != 0;
    });
    free_peers(w);
    if (!local)
      return 0;
  }
  if (w->cw_start_time[0] == '-')
    return 1;
  *timed = true;
  int64_t now = reference_now();
  int64_t s = date_of(w->cw_start_time);
  if (s == -1) {
    trace("cond_groups: start time '%s' cannot be read", w->cw_start_time);
    return 0;
  }
  if (s > now)
    return 0;
  if (w->cw_end_time[0] != '-') {
    int64_t e = date_of(w->cw_end_time);
    if (e == -1) {
      trace("cond_groups: end time '%s' cannot be read", w->cw_end_time);
      return 0;
    }
    if (now > e)
      return 0;
  }
  return 1;
}

// Acts on an apply point whose group's state flipped (change-marking mode).
void act_on_flip(void *db, void *v, int result) {
  // The apply point keeps the state it was acted on, so a flip is acted on
  // once.
  if (result)
    set_flags(v, kInEffect);
  else
    ddl_object_flags_clear(v, kInEffect);
  if (result) {
    db_check_constraint_apply_group(db, v);
    set_up(v, DOF_HASAPPLY);
    cond_groups_ddl_change_apply(db, v, 0);
    return;
  }
  void *p = dom_get_parent(v);
  if (p && is_container(p)) {
    p = dom_get_parent(p);
    if (!p)
      insist_failed("ddl_store.h", __LINE__, "dop");
  }
  void *root = db_root_get(db);
  g_guard = true;
  if (p && p == root)
    db_harvest_notify_immediate_children(db, v);
  else
    db_harvest_notify(db, root);
  db_check_constraint_apply_group(db, v);
  dof_clear_hasapply(db, v);
  ddop_remove_group(db, v);
  g_guard = false;
  cond_groups_ddl_change_apply(db, v, 1);
}

void schedule(cond_when_values_t *w, int result) {
  int64_t m;
  if (timer_mtime(&m) && m == 0) {
    int64_t late = date_of("11:59pm");
    if (late != -1)
      g_next_event = late;
  }
  bool dated = strchr(w->cw_start_time, '-') != nullptr;
  if (!result) {
    int64_t s = date_of(w->cw_start_time);
    if (s == -1)
      return;
    if (!dated)
      cond_groups_schedule_event(s);
    else if (s > reference_now())
      cond_groups_schedule_event(s);
    else
      timer_mark_one();
    return;
  }
  if (w->cw_end_time[0] != '-') {
    int64_t e = date_of(w->cw_end_time);
    if (e != -1)
      cond_groups_schedule_event(e);
  } else if (!dated) {
    if (g_next_event != kNoEvent)
      cond_groups_schedule_event(g_next_event + 60);
  } else {
    timer_mark_one();
  }
}

// The root's "groups" container (no reference taken), or NULL.
void *groups_of(void *root) {
  ddl_node_t *gn = root ? child_named(node_of(root), "groups") : nullptr;
  return gn ? dom_get_child(root, gn, kValidOnly) : nullptr;
}

bool has_when(void *db, void *g) {
  void *w = db_get_child_by_name_active(db, g, "when");
  db_clear_ref(db, w, 1);
  return w != nullptr;
}

// Reads and matches group g's clause for this system (cached answers
// included); -1 when it has none.
int answer_of(void *db, void *g) {
  cond_when_values_t w;
  if (!cond_groups_get_when_values(db, g, &w))
    return -1;
  return cond_groups_match_when_values(db, &w, nullptr, g, nullptr);
}

} // namespace

extern "C" int cond_groups_get_when_values(void *db, void *g, void *out) {
  auto *w = static_cast<cond_when_values_t *>(out);
  if (!g || !w)
    return 0;
  memset(w, 0, sizeof *w);
  strcpy(w->cw_start_time, "-1");
  strcpy(w->cw_end_time, "-1");
  void *when = db_get_child_by_name_active(db, g, "when");
  if (!when)
    return 0;
  const char *const names[] = {"time",   "chassis", "model", "routing-engine",
                               "member", "node",    "peers"};
  void *c[7];
  bool any = false;
  for (int i = 0; i < 7; i++) {
    c[i] = db_get_child_by_name_active(db, when, names[i]);
    any = any || c[i];
  }
  db_clear_ref(db, when, 1);
  if (!any)
    return 0;
  if (void *t = c[0]) {
    if (void *s = db_get_child_by_name_active(db, t, "start-time")) {
      copy_value(s, w->cw_start_time, sizeof w->cw_start_time);
      db_clear_ref(db, s, 1);
    }
    if (void *to = db_get_child_by_name_active(db, t, "to")) {
      if (void *e = db_get_child_by_name_active(db, to, "end-time")) {
        copy_value(e, w->cw_end_time, sizeof w->cw_end_time);
        db_clear_ref(db, e, 1);
      }
      db_clear_ref(db, to, 1);
    }
  }
  char *fields[] = {w->cw_chassis, w->cw_model, w->cw_routing_engine, w->cw_member, w->cw_node};
  for (int i = 0; i < 5; i++)
    if (c[i + 1])
      copy_value(c[i + 1], fields[i], sizeof w->cw_chassis);
  int result = 1;
  if (void *p = c[6]) {
    size_t cap = 0;
    for (void *e = first_element(db, p, nullptr, 0, nullptr, kValidOnly); e;
         e = next_element(db, p, e, nullptr, 0, nullptr, kValidOnly)) {
      int length = 0;
      const dom_model_t *row = dom_row(e);
      const char *v = row->dm_value
                          ? static_cast<const char *>(row->dm_value(e, node_of(e), &length))
                          : nullptr;
      if (!v || length <= 0)
        continue;
      if (!append_peer(w, &cap, v, strnlen(v, size_t(length)))) {
        free_peers(w);
        tavs_error("allocation of memory failed");
        result = 0;
        break;
      }
    }
  }
  for (void *o : c)
    db_clear_ref(db, o, 1);
  return result;
}

extern "C" int cond_groups_match_when_values(void *db, void *wp, char *display, void *g, void *v) {
  auto *w = static_cast<cond_when_values_t *>(wp);
  PeersRelease release{w};
  if (!w || g_guard)
    return 0;
  if (display)
    return match_display(w, reinterpret_cast<const cond_display_t *>(display));
  bool cached = g && has(g, kReferred);
  bool timed = false;
  int result = cached ? (has(g, kAnswer) ? 1 : 0) : evaluate(db, w, &timed);
  if (!cached && g && db && dbm_is_readonly(db) == 0) {
    set_flags(g, kReferred);
    if (result)
      set_flags(g, kAnswer);
    else
      ddl_object_flags_clear(g, kAnswer);
  }
  if (db && !db_flags_isset(db, DBF_COMMIT_CHECK) && db_flags_isset(db, DBF_GROUPS_EXPORT) && v &&
      (result != 0) != has(v, kInEffect))
    act_on_flip(db, v, result);
  if (timed && db && db_flags_isset(db, DBF_GROUPS_EXPANDING | DBF_GROUPS_VIEW))
    schedule(w, result);
  return result;
}

extern "C" void cond_groups_set_in_effect_bit(void *db) {
  void *groups = groups_of(db_root_get(db));
  if (!groups)
    return;
  for (void *e = first_element(db, groups, nullptr, 0, nullptr, kValidOnly); e;
       e = next_element(db, groups, e, nullptr, 0, nullptr, kValidOnly)) {
    if (!has_when(db, e)) {
      if (!has(e, kInEffect))
        set_flags(e, kInEffect);
      continue;
    }
    int answer = answer_of(db, e);
    if (answer < 0)
      answer = 0; // a clause without conditions
    if ((answer != 0) == has(e, kInEffect))
      continue;
    char name[kPlatformName + 1];
    copy_value(e, name, sizeof name);
    if (answer)
      set_flags(e, kInEffect);
    else
      ddl_object_flags_clear(e, kInEffect);
    varnel_log_event(6, "UI_COND_GROUPS", kCondGroupsFields, "UI_COND_GROUPS:  %s '%s' is %s",
                     "conditional group", name, answer ? "getting effective" : "getting revoked");
  }
}

extern "C" int cond_groups_set_change_bits(void *db, void *root, int force) {
  if (!db || !root)
    return 0;
  if (!force) {
    bool flipped = false;
    void *groups = groups_of(root);
    for (void *e = groups ? first_element(db, groups, nullptr, 0, nullptr, kValidOnly) : nullptr;
         e && !flipped; e = next_element(db, groups, e, nullptr, 0, nullptr, kValidOnly)) {
      int answer = answer_of(db, e);
      if (answer < 0 && has_when(db, e))
        answer = 0;
      flipped = answer >= 0 && (answer != 0) != has(e, kInEffect);
    }
    if (!flipped)
      return 0;
  }
  db_graft_path_init_tree(db);
  db_flags_set(db, DBF_GROUPS_EXPORT);
  void *v = ddl_groups_create(db, root, DG_CREATE_OPT_OUT | DG_CREATE_DEFAULTS);
  if (!v) {
    tavs_warning("unable to create groups object");
    db_flags_clear(db, DBF_GROUPS_EXPORT);
    return 0;
  }
  if (v != root)
    db_export_expand_groups(db, v);
  ddl_groups_destroy(db, v);
  db_flags_clear(db, DBF_GROUPS_EXPORT);
  return 1;
}

extern "C" void cond_groups_ddl_change_apply(void *db, void *x, int flag) {
  if (!db || !x)
    return;
  void *p = dom_get_parent(x);
  if (p && is_container(p)) {
    p = dom_get_parent(p);
    if (p && strncmp(name_of(node_of(p)), "apply-", 6) == 0)
      p = dom_get_parent(p);
  }
  if (!p)
    return;
  if (hdr(p)->do_parent == DB_OFFSET_NULL) {
    ddl_groups_set_changed_immediate_children(db, x, flag);
    return;
  }
  set_flags(p, DOF_MARK_CHANGED);
  mark_changed(x);
  ddl_groups_set_changed_by_object(db, p);
}

extern "C" int cond_groups_reset_referred_bit(void *db) {
  if (!db || dbm_is_readonly(db) != 0)
    return 1;
  void *groups = groups_of(db_root_get(db));
  for (void *e = groups ? first_element(db, groups, nullptr, 0, nullptr, 0) : nullptr; e;
       e = next_element(db, groups, e, nullptr, 0, nullptr, 0))
    if (has(e, kReferred))
      ddl_object_flags_clear(e, kReferred);
  return 0;
}

extern "C" void cond_groups_peers_cache_add(void *db, void *o) {
  if (!o)
    return;
  auto add = [](const char *name) {
    size_t used = strlen(g_peers), n = strlen(name);
    // Whole names only: a name that does not fit with its blank is left out.
    if (n && used + n + 1 < sizeof g_peers) {
      memcpy(g_peers + used, name, n);
      g_peers[used + n] = ' ';
      g_peers[used + n + 1] = '\0';
    }
  };
  if (is_container(o)) {
    for (void *e = db_first_element(db, o, nullptr, 0, kValidOnly); e;) {
      int family = 0;
      uint8_t addr[4];
      char text[INET_ADDRSTRLEN];
      if (dax_get_ipaddr_by_name(e, "source", &family, addr, sizeof addr) && family == 2 &&
          inet_ntop(AF_INET, addr, text, sizeof text))
        add(text);
      void *next = db_next_element(db, o, e, nullptr, 0, kValidOnly);
      db_clear_ref(db, e, 1);
      e = next;
    }
  } else {
    char text[kPeerCache];
    copy_value(o, text, sizeof text);
    add(text);
  }
  ddl_clear_ref(o);
}

extern "C" int cond_groups_set_peers_cache(void *db) {
  g_peers[0] = '\0';
  void *root = db_root_get(db);
  void *v = root ? ddl_groups_create(db, root, DG_CREATE_OPT_OUT | DG_CREATE_DEFAULTS) : nullptr;
  if (!v)
    return tavs_error("Can not create group object");
  const char *host[] = {"system", "host-name", nullptr};
  const char *fxp0[] = {"interfaces", "fxp0", "unit", "0", "family", "inet", "address", nullptr};
  const char *em0[] = {"interfaces", "em0", "unit", "0", "family", "inet", "address", nullptr};
  for (const char *const *path : {host, fxp0, em0})
    if (void *o = db_find_by_name(db, v, path, 0, nullptr, 0))
      cond_groups_peers_cache_add(db, o);
  ddl_groups_destroy(db, v);
  return cond_groups_reset_referred_bit(db);
}

extern "C" int cond_groups_is_local_peer(const char *name) {
  if (!name || !name[0])
    return 0;
  std::string_view want(name);
  if (want.size() + 1 >= kPeerCache)
    return 0;
  return any_word(g_peers, [&](std::string_view n) { return n == want; }) ? 1 : 0;
}

extern "C" int cond_groups_is_conditional_node(void *o) {
  return o && strcmp(name_of(node_of(o)), "when") == 0 ? 1 : 0;
}

extern "C" void cond_groups_set_time(void) {
  g_reference = int64_t(time(nullptr));
}

extern "C" void cond_groups_reset_time(void) {
  g_reference = -1;
}

extern "C" void cond_groups_set_display_buf(cond_display_t display) {
  g_display = display;
}

extern "C" char *cond_groups_get_display_buf(void) {
  return reinterpret_cast<char *>(&g_display);
}

extern "C" void cond_groups_set_disp_inheritance(int value) {
  g_disp_inheritance = value;
}

extern "C" int cond_groups_get_disp_inheritance(void) {
  return g_disp_inheritance;
}

extern "C" void cond_groups_create_timer_file(void) {
  std::string path = timer_path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      tavs_error("can not open '%s'", path.c_str());
      return;
    }
    close(fd);
  }
  timer_set(0);
}

extern "C" int cond_groups_reset(int flag) {
  std::string path = timer_path();
  struct stat st;
  int status = stat(path.c_str(), &st);
  if (status != 0)
    return status;
  if (flag || st.st_mtime != 0)
    status = utime(path.c_str(), nullptr);
  return status;
}

extern "C" void cond_groups_schedule_event(int64_t t) {
  int64_t now = reference_now();
  if (t < now)
    t += kSecondsPerDay;
  int64_t m;
  if (timer_mtime(&m) && m < 2) {
    g_next_event = t;
    timer_set(t);
  }
  if (t < g_next_event) {
    g_next_event = t;
    timer_set(t);
  }
}
