// Script push: the operator's scripts are packed into one compressed archive,
// copied to each chosen engine and unpacked there; and the two forwarded
// commands whose output is screened line by line (chassis master switch,
// system software add).
//
// The archive is built in a private directory made with mkdtemp under
// "/var/tmp/": a fixed name in the world-writable directory itself would let
// a local user plant a link there and redirect the write. The name the other
// engine is given stays "/var/tmp/scripts_<pid>.tgz" (the copy puts it
// there). A packer that fails stops the push.
//
// Fixed system paths resolve under $TAVIX_ROOT when it is set, as every
// program of the system does.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "internal.h"

// Only entry 1 is used here, as the tag of the copy-failure log event.
extern "C" const char *const *const errmsg_dovar_tags[3];

namespace tavix::dovar {
namespace {

constexpr const char kTar[] = "/usr/bin/tar";
constexpr const char kVarTmp[] = "/var/tmp/";
constexpr const char kScriptsDest[] = "/var/run/scripts";
// Size of the array built when the caller passes none. It starts zeroed, so its first null peer
// marks the end.
constexpr int kConnRecords = 33;
// Passed to rcp_wait_file as the wait for the copy; kExtractWait is the reply wait for each
// extraction.
constexpr int kCopyWait = 60;
constexpr int kExtractWait = 300;
// Passed as the first argument of every re_cmd_callback_t call here.
constexpr int kCallbackLevel = 6;
// The subdirectories added when the pushed directory's last component is "scripts".
constexpr const char *kScriptDirs[] = {"op", "commit", "event", "snmp", "skiv", "lib"};

// An empty TAVIX_ROOT counts as unset. Example: TAVIX_ROOT=/sb turns "/tmp/input_XXXXXX" into
// "/sb/tmp/input_XXXXXX".
std::string sys_path(const std::string &path) {
  const char *root = std::getenv("TAVIX_ROOT");
  if (root == nullptr || root[0] == '\0')
    return path;
  std::string s = root;
  return s.append(path);
}

// sp_mode 0 picks selected records only, 1 unselected only, and any other value picks all.
bool chosen(const re_conn_t *c, uint32_t mode) {
  if (mode == 0)
    return c->rc_selected != 0;
  if (mode == 1)
    return c->rc_selected == 0;
  return true;
}

// Has no bound: the caller's array must hold a record whose peer is null.
re_conn_t *first_free(re_conn_t *conns) {
  while (conns->rc_peer != nullptr)
    ++conns;
  return conns;
}

// The temporary files of one push, removed when it ends.
struct PushFiles {
  std::string dir, archive, list;
  // The archive and list are unlinked before rmdir, which fails on a directory that is not empty.
  // The list lives in /tmp, outside dir.
  ~PushFiles() {
    if (!archive.empty())
      unlink(archive.c_str());
    if (!list.empty())
      unlink(list.c_str());
    if (!dir.empty())
      rmdir(dir.c_str());
  }
};

// The packer: tar of the listed names relative to the base directory.
int pack(const std::string &archive, const char *base, const std::string &list) {
  auto alloc = H(child_alloc);
  auto arg = H(child_arg_add);
  auto xml = H(child_set_xml_mode);
  auto fork = H(child_fork);
  auto status = H(child_status);
  auto release = H(child_free);
  // A missing child hook fails the pack before any process is made.
  if (alloc == nullptr || arg == nullptr || xml == nullptr || fork == nullptr ||
      status == nullptr || release == nullptr)
    return RE_FAIL;
  void *child = alloc(kTar);
  if (child == nullptr) {
    error("%s was not successful: %s", kTar, strerror(ENOMEM));
    return RE_FAIL;
  }
  // -C makes the listed names relative to base; -P keeps a leading '/' in names.
  for (const char *a : {"-czPf", archive.c_str(), "-C", base, "-T", list.c_str()})
    arg(child, a);
  xml(child, 1);
  int rc;
  if (fork(child) != 0) {
    // errno is saved before error() can change it.
    int err = errno;
    error("%s was not successful: %s", kTar, strerror(err));
    rc = RE_FAIL;
  } else {
    rc = status(child);
    if (rc != 0) {
      // An archive the packer did not finish is not sent anywhere.
      error("%s was not successful: %s", kTar,
            rc < 0 ? "killed" : format("exit status %d", rc).c_str());
      // A negative status (killed) becomes RE_FAIL. A positive exit status is returned as is,
      // which also reads as failure to callers that compare with RE_OK.
      rc = rc < 0 ? RE_FAIL : rc;
    }
  }
  release(child);
  return rc;
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

extern "C" int connect_all_re(re_conn_t *conns, re_name_t *names, int count) {
  if (conns == nullptr || names == nullptr)
    return RE_OK;
  // New connections are appended after the records already in use.
  re_conn_t *c = first_free(conns);
  for (int i = 0; i < count; ++i) {
    c->rc_peer = nullptr;
    // The same record is reused after a failed connect.
    if (re_connect_af(&c->rc_peer, names[i], RE_AF_TNP, 0) != RE_OK) {
      // The record stays free: a NULL peer in the middle would end the
      // array before the connections made after it.
      error("Could not connect to re: %s", names[i]);
      continue;
    }
    // Only successful connections are marked selected, so sp_mode 0 pushes to them.
    c->rc_selected = 1;
    ++c;
  }
  return RE_OK;
}

extern "C" int get_all_re(re_conn_t *conns) {
  if (conns == nullptr)
    return RE_FAIL;
  const char *other = re_get_other_full_name();
  // Record 0 is connected to the other engine, and a failure is only reported. The platform hook
  // may then fill more records and set res.
  if (re_connect_af(&conns[0].rc_peer, other, RE_AF_TNP, 0) != RE_OK)
    error("Could not connect to re: %s", other != nullptr ? other : "");
  int res = 0;
  auto hook = H(platform_hook_call);
  // An absent hook or a call that does not return 1 leaves res at 0. A non-zero res is what
  // push_all_scripts_to_other_re treats as failure.
  if (hook != nullptr && hook("get_re", &res, "re_conn", static_cast<void *>(conns),
                              static_cast<const char *>(nullptr)) != 1)
    res = 0;
  return res;
}

extern "C" int push_and_extract_files(void *client, void *peer, const char *archive,
                                      const char *local, const re_script_push_opts_t *opts) {
  if (peer == nullptr || archive == nullptr || local == nullptr)
    return RE_FAIL;
  std::string name = peer_name(peer);
  // Example: peer "re1" and archive "scripts_42.tgz" give "re1:/var/tmp/scripts_42.tgz".
  std::string target = format("%s:%s%s", name.c_str(), kVarTmp, archive);
  auto copy = H(rcp_wait_file);
  int rc = copy != nullptr ? copy(local, target.c_str(), 0, kCopyWait, 0, 0) : RE_FAIL;
  if (rc != 0) {
    if (auto ev = H(logging_event))
      ev(LOG_ERR, "UI_SCRIPTS_COPY_FAILED", errmsg_dovar_tags[1],
         "UI_SCRIPTS_COPY_FAILED: Unable to copy scripts to re: %s", name.c_str());
    error("Unable to copy scripts to re: %s", name.c_str());
    // The record keeps the connection: the caller closes failed records.
    return rc;
  }
  // The destination is the base directory only when sp_dest_is_base is set and a base directory is
  // given; otherwise it is /var/run/scripts.
  const char *dest = opts != nullptr && opts->sp_dest_is_base && opts->sp_base_dir != nullptr
                         ? opts->sp_base_dir
                         : kScriptsDest;
  // The extract request names the copied file and asks with <delete/> for it to be removed. Only
  // the request is sent here: the caller reads the reply after all pushes.
  std::string req;
  req.append("<").append("rpc").append(">");
  req.append("<").append("extract-file").append(">");
  req.append("<").append("source").append(">");
  req.append(xml_escape(format("%s%s", kVarTmp, archive), false));
  req.append("</").append("source").append(">");
  req.append("<").append("delete").append("/>");
  req.append("<").append("destination").append(">");
  req.append(xml_escape(dest, false));
  req.append("</").append("destination").append(">");
  req.append("</").append("extract-file").append(">");
  req.append("</").append("rpc").append(">");
  rc = send_request(client, peer, req);
  re_peer_mode_leave();
  if (rc != RE_OK)
    warning("Error in communicating with re %s", name.c_str());
  return rc;
}

extern "C" int push_all_scripts_to_other_re(void *client, const char *dir, re_conn_t *conns,
                                            int flags, const re_script_push_opts_t *opts) {
  if (dir == nullptr)
    return RE_FAIL;
  // Zeroed defaults mean sp_mode 0 (selected records only), no base directory and no destination
  // override.
  re_script_push_opts_t defaults{};
  if (opts == nullptr)
    opts = &defaults;
  const char *base = opts->sp_base_dir != nullptr ? opts->sp_base_dir : "/";
  re_conn_t local[kConnRecords] = {};
  bool own = conns == nullptr;
  if (own) {
    conns = local;
    // On failure, whatever get_all_re connected is closed before returning.
    if (int rc = get_all_re(conns); rc != 0) {
      error("Error in establishing connection with other REs");
      re_close_unlock_all(client, local, 0);
      return rc;
    }
  }
  // The setup failures below only print a message. rc changes only through pack, a push or a reply
  // read.
  int rc = RE_OK;
  {
    // In its own scope, so the temporary files are removed before the connections are closed.
    PushFiles files;
    // Example: pid 4321 gives "scripts_4321.tgz". The local file lives in the private directory,
    // and the remote copy takes this bare name under /var/tmp/.
    std::string archive = format("scripts_%d.tgz", static_cast<int>(getpid()));
    std::string list = sys_path("/tmp/input_XXXXXX");
    // mkstemp replaces the X's in the string itself, so list then holds the real name.
    int lfd = mkstemp(list.data());
    if (lfd < 0) {
      error("Unable to open file: %s", strerror(errno));
    } else {
      // Recorded at once so the list is unlinked even when fdopen fails.
      files.list = list;
      FILE *lf = fdopen(lfd, "w+");
      if (lf == nullptr) {
        error("Unable to write to file: %s", strerror(errno));
        // fdopen failed, so the descriptor is still open and must be closed here.
        close(lfd);
      } else {
        auto add = H(add_scripts);
        int count = 0;
        const char *slash = std::strrchr(dir, '/');
        // Example: dir "/var/db/scripts" adds "/var/db/scripts/op", ".../commit" and the other
        // four subdirectories. Any other dir is added alone. count sums what add_scripts returns.
        if (add != nullptr && std::strcmp(slash != nullptr ? slash + 1 : dir, "scripts") == 0) {
          for (const char *sub : kScriptDirs)
            count += add(lf, format("%s/%s", dir, sub).c_str(), flags, base);
        } else if (add != nullptr) {
          count = add(lf, dir, flags, base);
        }
        // The flush is checked before fclose, so a write error is caught while errno still
        // describes it.
        bool written = std::fflush(lf) == 0;
        std::fclose(lf);
        std::string tmpdir = sys_path("/var/tmp/scripts.XXXXXX");
        if (!written) {
          error("Unable to write to file: %s", strerror(errno));
        } else if (count == 0) {
          warning("No script will be pushed to other RE");
        } else if (mkdtemp(tmpdir.data()) == nullptr) {
          error("Unable to open file: %s", strerror(errno));
        } else {
          files.dir = tmpdir;
          files.archive = tmpdir + "/" + archive;
          rc = pack(files.archive, base, list);
          // all_pushed stops the push loop at the first failure and skips the whole reply loop.
          // Replies are read only when every chosen engine got its request.
          bool all_pushed = rc == RE_OK;
          for (re_conn_t *c = conns; all_pushed && c->rc_peer != nullptr; ++c) {
            if (!chosen(c, opts->sp_mode))
              continue;
            std::string name = peer_name(c->rc_peer);
            progress(opts->sp_progress, "started pushing scripts to %s", name.c_str());
            rc = push_and_extract_files(client, c->rc_peer, archive.c_str(), files.archive.c_str(),
                                        opts);
            if (rc != RE_OK) {
              progress(opts->sp_progress, "failed to push scripts to %s", name.c_str());
              // Marked failed so that closing with re_close_unlock_all skips it; the owner of the
              // records decides what to do with it.
              c->rc_failed = 1;
              all_pushed = false;
              break;
            }
            progress(opts->sp_progress, "finished pushing scripts to %s", name.c_str());
          }
          // Every request is sent before any reply is read, so the engines can extract at the same
          // time. rc holds the result of the last reply read.
          for (re_conn_t *c = conns; all_pushed && c->rc_peer != nullptr; ++c) {
            if (!chosen(c, opts->sp_mode))
              continue;
            re_peer_mode_enter(c->rc_peer);
            rc = re_read_reply(client, c->rc_peer, kExtractWait,
                               RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS);
            re_peer_mode_leave();
          }
        }
      }
    }
  }
  // Clearing rc_failed first lets re_close_unlock_all close every record made here.
  if (own) {
    // Connections made here are closed here, failed ones too.
    for (re_conn_t *c = local; c->rc_peer != nullptr; ++c)
      c->rc_failed = 0;
    re_close_unlock_all(client, local, 0);
  }
  return rc;
}

// ---- Screened commands ---------------------------------------------------------

namespace {

struct CmdOutput {
  // Number of tokens that contained a marker; screened returns it.
  int co_count = 0;
  char *co_out = nullptr;
  // 0 when no buffer was given, which makes screen skip all writes.
  size_t co_size = 0;
  // Kept below co_size so the text stays terminated.
  size_t co_used = 0;
  void *co_client = nullptr;
  // 1 echoes marked lines under an engine header; 2 changes how re_relay_reply is called.
  int co_mode = 0;
  const char *co_name = nullptr;
  bool co_header = false;
  re_cmd_callback_t co_cb = nullptr;
  const char *co_markers[2] = {};
};

void screen(int type, const char *, const char *text, void *data) {
  auto *o = static_cast<CmdOutput *>(data);
  bool marked = false;
  // A token holding both markers is still counted once. Marked tokens of any type are counted,
  // while only data tokens are stored and passed to the callback.
  for (const char *m : o->co_markers)
    if (m != nullptr && std::strstr(text, m) != nullptr)
      marked = true;
  if (marked) {
    ++o->co_count;
    if (o->co_mode == 1) {
      // The wrapper and the engine item header are written once, before the first echoed line.
      if (!o->co_header) {
        wrapper_open(o->co_client);
        std::string item = "<" ODL_TAG_ENGINE_ITEM ">\n<" ODL_TAG_ENGINE_NAME ">";
        item.append(xml_escape(o->co_name, false))
            .append("</" ODL_TAG_ENGINE_NAME ">\n</" ODL_TAG_ENGINE_ITEM ">\n");
        relay(o->co_client, XML_SEND_PLAIN, item);
        o->co_header = true;
      }
      show_line(o->co_client, text);
    }
  }
  if (type != XML_TOKEN_DATA)
    return;
  if (o->co_out != nullptr && o->co_size > 0) {
    // snprintf returns the untruncated length. Example: size 10, used 6, text "abcdef" gives n =
    // 7; "abc" and the terminator are written, and used becomes min(9, 13) = 9. Later calls have
    // room for the terminator only.
    int n = std::snprintf(o->co_out + o->co_used, o->co_size - o->co_used, "%s\n", text);
    if (n > 0)
      o->co_used = std::min(o->co_size - 1, o->co_used + static_cast<size_t>(n));
  }
  if (o->co_cb != nullptr)
    o->co_cb(kCallbackLevel, "%s: %s", o->co_name, text);
}

int screened(const char *op, const char *m1, const char *m2, void *cmd, const char *re_name,
             const char *text, char *out, size_t out_size, int limit, int mode,
             re_cmd_callback_t cb) {
  // A negative limit means a 60 second reply wait.
  if (limit < 0)
    limit = 60;
  void *peer = connect_engine(re_name, 0);
  if (peer == nullptr) {
    if (cb != nullptr)
      cb(kCallbackLevel, "%s: Cannot connect to", op, re_name != nullptr ? re_name : "");
    // -1 tells a failed connection apart from a count of 0.
    return -1;
  }
  CmdOutput o;
  o.co_out = out;
  // The buffer is cleared first, so it holds "" when no data token arrives.
  o.co_size = out != nullptr ? out_size : 0;
  if (o.co_out != nullptr && o.co_size > 0)
    o.co_out[0] = '\0';
  o.co_client = command_client(cmd);
  o.co_mode = mode;
  o.co_name = re_name;
  o.co_cb = cb;
  o.co_markers[0] = m1;
  o.co_markers[1] = m2;
  re_peer_mode_enter(peer);
  // The text is escaped like every other value placed into a request.
  std::string req = format("<%s><command>%s</command></%s>\n", "rpc",
                           xml_escape(text != nullptr ? text : "", false).c_str(), "rpc");
  re_multi_chassis_result_emit(o.co_client, RE_MULTI_CLEAR);
  // The reply is relayed only if the command was sent.
  if (send_reported(peer, req) == RE_OK)
    re_relay_reply(o.co_client, peer, limit, mode == 2, re_name, screen, &o, mode != 2);
  // The connection is opened and closed within this call. The wrapper is closed when
  // re_state.rs_wrapper is set.
  re_close(0, peer);
  if (re_state.rs_wrapper)
    wrapper_close(o.co_client);
  re_peer_mode_leave();
  return o.co_count;
}

} // namespace

extern "C" int re_request_chassis_master_switch_command(void *cmd, const char *re_name,
                                                        const char *text, char *out,
                                                        size_t out_size, int limit, int mode,
                                                        re_cmd_callback_t cb) {
  // Markers are matched case-sensitively: "warning" and "error" anywhere in a token.
  return screened("re_request_chassis_master_switch_command", "warning", "error", cmd, re_name,
                  text, out, out_size, limit, mode, cb);
}

extern "C" int re_request_system_software_add_command(void *cmd, const char *re_name,
                                                      const char *text, char *out, size_t out_size,
                                                      int limit, int mode, re_cmd_callback_t cb) {
  // Only tokens containing "ERROR:", exactly in this case, count.
  return screened("re_request_system_software_add_command", "ERROR:", nullptr, cmd, re_name, text,
                  out, out_size, limit, mode, cb);
}
