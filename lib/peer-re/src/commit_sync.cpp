// Helpers around a synchronised commit: the commit revision, the ephemeral
// revision of the other engine, the pending-sync marker file and the sync
// error published to the kernel.
//
// The marker is pending when it exists and its modification time is not 0;
// clearing sets both its times to 0, so the file itself stays.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace tavix::dovar {
namespace {

// Size of the revision buffers: a revision is cut to at most 127 characters, and a parsed one must
// fit in 128 bytes with its terminator.
constexpr size_t kRevisionMax = 128;
// Bit 32 of the caller's flags word, set once the revision has been handed on; it is set even when
// the setter hook is absent.
constexpr uint64_t kRevisionStored = 1ull << 32;
// Open flag of the storage engine: read-only.
constexpr int kDbReadOnly = 0x80;
// ddl_groups_create: the groups' defaults, and no view without "groups".
constexpr int kGroupsViewFlags = 272;

// Null when the host lacks the path function; the marker operations then do nothing, and the check
// reports 0.
const char *marker_path() {
  auto f = H(path_veltrin_sync_other_re);
  return f != nullptr ? f() : nullptr;
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

extern "C" void re_set_db_revision(const char *revision, uint64_t *flags) {
  if (revision == nullptr || flags == nullptr)
    return;
  // Commit-revision data is cleared before the new revision is stored, so no old data is left
  // beside it.
  if (auto clear = H(db_clear_commit_revision_data))
    clear();
  std::string rev(revision, strnlen(revision, kRevisionMax - 1));
  if (auto set = H(db_set_revision))
    set(rev.c_str());
  *flags |= kRevisionStored;
}

extern "C" int re_get_ephemeral_commit_revision(void *client, void *peer, const char *instance,
                                                char **revision, char **version) {
  std::string part;
  // A null instance or "default" adds no instance element; any other name is escaped into one.
  if (instance != nullptr && std::strcmp(instance, "default") != 0)
    part = format("%s%s%s", "<ephemeral-instance>", xml_escape(instance, false).c_str(),
                  "</ephemeral-instance>");
  // The size is checked on the part and again on the whole request; either one too large fails
  // before anything is sent.
  if (!request_fits(part, peer))
    return RE_FAIL;
  std::string req = format("%s %s %s %s %s %s %s", "<rpc>", "<get-ephemeral-commit-information>",
                           part.c_str(), "<revision/>", version != nullptr ? "<version/>" : "",
                           "</get-ephemeral-commit-information>", "</rpc>");
  if (!request_fits(req, peer))
    return RE_FAIL;
  int rc = send_request(client, peer, req + "\n");
  // Peer mode is left on every return after the send, this one included.
  if (rc != RE_OK) {
    re_peer_mode_leave();
    return rc;
  }
  // Data counts only inside the ephemeral-information element, and once an error element has
  // started, later data is ignored.
  bool in_info = false, in_rev = false, in_ver = false, failed = false;
  rc = re_read_reply_tokens(client, peer, kWaitRevision, [&](int type, const char *text) {
    if (type == XML_TOKEN_START) {
      if (std::strcmp(text, ODL_TAG_EPHEMERAL_INFO) == 0)
        in_info = true;
      else if (std::strcmp(text, ODL_TAG_REVISION) == 0)
        in_rev = true;
      else if (std::strcmp(text, ODL_TAG_VERSION) == 0)
        in_ver = true;
      else if (std::strcmp(text, ODL_TAG_ERROR) == 0 || std::strcmp(text, ODL_TAG_ERROR3) == 0)
        failed = true;
    } else if (type == XML_TOKEN_END) {
      if (std::strcmp(text, ODL_TAG_REVISION) == 0)
        in_rev = false;
      else if (std::strcmp(text, ODL_TAG_VERSION) == 0)
        in_ver = false;
    } else if (type == XML_TOKEN_DATA && in_info && !failed) {
      // Revision wins when both flags are set; each new data token frees and replaces the earlier
      // value, so the caller owns and frees whatever ends up in the outputs.
      char **out = in_rev ? revision : in_ver ? version : nullptr;
      if (out != nullptr) {
        std::free(*out);
        *out = strdup(text);
      }
    }
  });
  re_peer_mode_leave();
  // An error element turns a read that succeeded into RE_FAIL; values stored before the error stay
  // in the outputs.
  return rc == RE_OK && failed ? RE_FAIL : rc;
}

extern "C" int re_can_use_ephemeral_patch_sync(const void *data, const char *revision,
                                               char **version) {
  auto parse = H(db_ephemeral_commit_revision_parse);
  char local[kRevisionMax] = "";
  int ver = 0;
  // 0 when the parser is missing or fails; version is then left untouched.
  if (parse == nullptr || parse(data, local, sizeof local, &ver) != 0)
    return 0;
  // Version is returned even when the revisions differ; the caller frees it.
  if (version != nullptr)
    *version = strdup(format("%d", ver).c_str());
  // 1 only for a non-empty local revision equal to the given one; an empty local revision never
  // matches.
  return local[0] != '\0' && revision != nullptr && std::strcmp(local, revision) == 0;
}

extern "C" void set_pending_sync_other_re(int mark) {
  const char *path = marker_path();
  if (path == nullptr)
    return;
  struct stat st {};
  // A missing marker is created empty; its fresh modification time is not 0, so it ends up pending
  // whatever mark is.
  bool had = stat(path, &st) == 0;
  if (!had) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error("Could not open '%s'", path);
      return;
    }
    close(fd);
    if (stat(path, &st) != 0)
      return;
  }
  // Touched to the current time when mark is set or the marker is already pending; a cleared
  // marker (times 0) stays cleared when mark is 0.
  if (mark || st.st_mtime != 0)
    utimensat(AT_FDCWD, path, nullptr, 0);
}

extern "C" int check_for_pending_sync_other_re(void) {
  const char *path = marker_path();
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0 || st.st_mtime == 0)
    return 0;
  const struct timespec zero[2] = {{0, 0}, {0, 0}};
  // Reading consumes the state: with both times set to 0, the next check returns 0 until the
  // marker is touched again.
  utimensat(AT_FDCWD, path, zero, 0);
  return 1;
}

extern "C" int re_update_commit_status(int error_value) {
  int res = 0;
  auto hook = H(platform_hook_call);
  if (hook != nullptr) {
    // A hook that handles the call (returns 1) with a nonzero result ends here with that result,
    // and nothing is written to the kernel.
    if (hook("skip_this_api", &res, static_cast<const char *>(nullptr)) == 1 && res != 0)
      return res;
    // Reset so that a value left by the first hook call cannot be returned by the second.
    res = 0;
    if (hook("platform_supports_sysctl", &res, static_cast<const char *>(nullptr)) == 1 && res != 0)
      return res;
  }
  auto set = H(sysctlbyname);
  int32_t v = error_value;
  // The error value goes to the kernel as a 32-bit integer; a missing setter is reported as
  // ENOSYS.
  if (set == nullptr || set("hw.re.config_sync_error", nullptr, nullptr, &v, sizeof v) != 0) {
    error("Couldn't set configuration sync flag: %s", strerror(set == nullptr ? ENOSYS : errno));
    return RE_FAIL;
  }
  return RE_OK;
}

extern "C" int get_system_commit_synchronize(void *dbp) {
  void *db = dbp;
  // Closed here only when opened here (the open's out word says whether the
  // sessions were reset, not whether the file was opened).
  const bool opened = db == nullptr;
  if (opened) {
    auto data = H(path_veltrin_data);
    const char *path = data != nullptr ? data() : nullptr;
    auto open_db = H(db_open2);
    // Opened read-only; a missing hook or path is reported as an open failure and gives 0.
    db = open_db != nullptr && path != nullptr ? open_db(path, nullptr, nullptr, kDbReadOnly, 0)
                                               : nullptr;
    if (db == nullptr) {
      error("Could not open '%s'", path != nullptr ? path : "");
      return 0;
    }
  }
  uint8_t value = 0;
  auto root_of = H(db_root_get);
  auto groups = H(ddl_groups_create);
  auto ungroup = H(ddl_groups_destroy);
  auto find = H(db_find_by_name);
  auto toggle = H(dax_get_toggle_by_name);
  auto clear = H(ddl_clear_ref);
  void *root = root_of != nullptr ? root_of(db) : nullptr;
  // The groups view is used when it can be made; otherwise the root itself is searched.
  void *view = root != nullptr && groups != nullptr ? groups(db, root, kGroupsViewFlags) : root;
  if (view != nullptr && find != nullptr && toggle != nullptr) {
    const char *const path[] = {"system", "commit", nullptr};
    if (void *commit = find(db, view, path, 0, nullptr, 0)) {
      // Any toggle result other than 1 counts as unset, so value is 0 unless the read succeeded.
      if (toggle(commit, "synchronize", &value) != 1)
        value = 0;
      if (clear != nullptr)
        clear(commit); // a view's reference; a stored object carries none
    }
  }
  // Only a view made here is destroyed; the root is never passed to the destroyer.
  if (view != nullptr && view != root && ungroup != nullptr)
    ungroup(db, view);
  if (opened)
    if (auto close_db = H(db_close))
      close_db(db);
  return value;
}
