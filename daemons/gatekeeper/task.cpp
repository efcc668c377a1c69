// The web-management task runner (see mgmt_socket.h): a task is an XML-API
// session with the management daemon, started as the requesting user, whose
// reply is streamed to the connection that asked (foreground) or kept for
// "task show output" (background). A reply holding "run-command" makes the
// task run that command instead, under the same task id.
//
// Ownership: the task context belongs to the task's current child (user data
// of the process library) and is freed with it; a run-command detaches it
// from the old child before releasing that one and hands it to the new one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <vector>

#include "mgmt_socket.h"
#include "portiqd.h"
#include "xmlout.h"
#include "xmlout_tags.h"

namespace {

constexpr const char *kSource = "httpd";
constexpr int kMaxArgs = 254;
constexpr int kInsistRunLine = 431;

// One per task, zero-initialised.
struct task_ctx_t {
  mgmt_sock_t *tc_conn; // foreground connection, NULL for a background task
  int tc_first_kind;    // kind of the first reply element, 0 before it
  int tc_calls;         // end callbacks seen
  int tc_run_command;   // the reply asked for a command
  int tc_limit;         // unreferenced-time limit, seconds
  int tc_open;          // a free-form reply was started on tc_conn and not ended
};

void free_ctx(void *p) {
  delete static_cast<task_ctx_t *>(p);
}

void put(mgmt_sock_t *msp, const std::string &s) {
  if (msp != nullptr && !s.empty())
    mgmt_sock_write(msp, s.data(), s.size(), MS_WRITE_NO_CRLF);
}

// A free-form reply ends at a line holding only ".": every line of output
// that begins with "." gets one more, as the reader of such a reply expects
// and removes, so no output line can end the reply early.
std::string dot_stuffed(const std::string &text) {
  std::string out(2 * text.size(), '\0');
  out.resize(ms_freeform_stuff(text.data(), text.size(), out.data()));
  return out;
}

std::string take(char *p) {
  std::string s = p != nullptr ? p : "";
  std::free(p);
  return s;
}

bool is_element(int kind) {
  return kind == POX_START || kind == POX_END || kind == POX_EMPTY || kind == POX_EMPTY_ALT;
}
bool named(const pox_node_t *n, const char *name) {
  return is_element(n->pn_kind) && std::strcmp(n->pn_name, name) == 0;
}

// Starts reading a child's reply into ctx; false after a failure (the error
// text in *why).
bool start_reading(pxut_child_t *c, task_ctx_t *ctx, std::string *why, const char **fmt) {
  if (pox_read_reply_nonblock_start(c->pc_pox) != 0) {
    *fmt = "Could not start child: %s";
    *why = pox_get_result_string(c->pc_pox);
    return false;
  }
  pox_set_element_callback(c->pc_pox, task_reply_element, ctx);
  if (pxut_start_async_pox_read(c->pc_taskid, portiqd_state.pst_ev, pidpopen_ui_callback) != 0) {
    *fmt = "Could not start asynchronous read: %s";
    *why = strerror(errno);
    return false;
  }
  if (ctx->tc_limit > 0 && pxut_start_async_timer(c->pc_taskid, ctx->tc_limit, portiqd_state.pst_ev,
                                                  pxut_async_timer_auto_release) != 0) {
    *fmt = "Could not start child timer: %s";
    *why = strerror(errno);
    return false;
  }
  return true;
}

std::string local_time(time_t t) {
  struct tm tm {};
  char buf[64];
  if (localtime_r(&t, &tm) == nullptr ||
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
    return std::string();
  return buf;
}

// Runs the command a run-command reply names, under the same task id.
void run_command(pxut_child_t *old, task_ctx_t *ctx) {
  std::vector<std::string> args;
  std::string command;
  enum { kNone, kArgument, kCommand } want = kNone;
  for (const pox_node_t *n = pox_get_nodes(old->pc_pox); n != nullptr; n = n->pn_next) {
    if (n->pn_kind == POX_START && std::strcmp(n->pn_name, "argument") == 0)
      want = kArgument;
    else if (n->pn_kind == POX_START && std::strcmp(n->pn_name, "run-command") == 0)
      want = kCommand;
    else if (n->pn_kind == POX_TEXT && want != kNone) {
      std::string t = n->pn_name;
      xml_unescape(t.data());
      t.resize(std::strlen(t.c_str()));
      if (want == kCommand)
        command = t;
      else if (args.size() < kMaxArgs)
        args.push_back(t);
      want = kNone;
    } else {
      want = kNone;
    }
  }
  uint64_t taskid = old->pc_taskid;
  std::string user = old->pc_user;
  mgmt_sock_t *conn = ctx->tc_conn;
  pxut_detach_user_data(old);
  pxut_release_child(old);
  std::vector<char *> argv;
  argv.push_back(command.data());
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pxut_child_t *c = nullptr;
  uint64_t id = command.empty() ? 0
                                : pxut_start(argv.data(), user.c_str(), 1,
                                             PIDPO_FLAGS_STDERR_AS_STDOUT, 1000, 1, &c, taskid);
  if (id == 0 || c == nullptr) {
    logging(LOG_ERR, "%s:%d: insist '%s' failed", "pidpopen_ui", kInsistRunLine,
            "taskid = pxut_start(arg, user, 1, PIDPO_FLAGS_STDERR_AS_STDOUT, 1000, 1, &child, "
            "taskid)");
    if (conn != nullptr)
      xml_send_error(conn, kSource, "Could not start child: %s",
                     command.empty() ? "no command" : strerror(errno));
    delete ctx;
    return;
  }
  ctx->tc_run_command = 0;
  ctx->tc_first_kind = 0;
  ctx->tc_calls = 0;
  pxut_set_user_data(c, ctx, free_ctx);
  std::string why;
  const char *fmt = nullptr;
  if (!start_reading(c, ctx, &why, &fmt)) {
    if (conn != nullptr)
      xml_send_error(conn, kSource, fmt, why.c_str());
    pxut_release_child(c);
  }
}

// A connection streams one foreground task at a time, and its peer record
// holds that one task for release when the connection goes away. When a new
// foreground task takes the record, the one it held is released now: it
// would otherwise never be (its free-form reply, if still open, is ended
// first, so the new reply starts on a clean line).
void release_superseded(mgmt_sock_t *conn, uint64_t old_id) {
  pxut_child_t *old = task_foreground_of(conn, old_id);
  if (old == nullptr)
    return;
  if (static_cast<task_ctx_t *>(pxut_get_user_data(old))->tc_open)
    ms_reply_freeform_end(conn);
  pxut_release_child(old);
}

} // namespace

extern "C" pxut_child_t *task_foreground_of(mgmt_sock_t *conn, uint64_t taskid) {
  pxut_child_t *c = taskid != 0 ? pxut_lookup_by_taskid(taskid) : nullptr;
  if (c == nullptr || conn == nullptr)
    return nullptr;
  // Clients choose task ids: the id a connection stored may have been
  // released and taken by another connection's task, or a background one.
  auto *ctx = static_cast<task_ctx_t *>(pxut_get_user_data(c));
  return ctx != nullptr && ctx->tc_conn == conn ? c : nullptr;
}

extern "C" int task_output_handler_code(const char *name) {
  if (name == nullptr)
    return -1;
  if (std::strcmp(name, "xml") == 0)
    return TASK_OUTPUT_XML;
  if (std::strcmp(name, "wrapped-xml") == 0)
    return TASK_OUTPUT_WRAPPED_XML;
  if (std::strcmp(name, "text") == 0)
    return TASK_OUTPUT_TEXT;
  return -1;
}

extern "C" void task_reply_element(int depth, int kind, const char *name, const char *, void *p) {
  auto *ctx = static_cast<task_ctx_t *>(p);
  if (ctx == nullptr)
    return;
  if (depth < 1 && ctx->tc_first_kind == 0) {
    ctx->tc_first_kind = kind;
    if (kind != POX_START && ctx->tc_conn != nullptr) {
      ms_reply_freeform_start(ctx->tc_conn);
      ctx->tc_open = 1;
    }
  }
  if (is_element(kind) && std::strcmp(name, "rpc-reply") == 0)
    return;
  if (kind == POX_START && depth <= 1 && std::strcmp(name, "run-command") == 0)
    ctx->tc_run_command = 1;
  if (ctx->tc_run_command || ctx->tc_conn == nullptr)
    return;
  // The callback has no node, only its parts: rebuild the tag from them.
  pox_node_t n{};
  n.pn_kind = kind;
  n.pn_name = const_cast<char *>(name);
  n.pn_attrs = const_cast<char *>("");
  std::string tag = take(pox_xml_make_tag(&n));
  tag.append("\n");
  // A reply that did not open with a start element went out free-form.
  bool free_form = ctx->tc_first_kind != 0 && ctx->tc_first_kind != POX_START;
  put(ctx->tc_conn, free_form ? dot_stuffed(tag) : tag);
}

extern "C" void pidpopen_ui_callback(pxut_child_t *c) {
  auto *ctx = static_cast<task_ctx_t *>(pxut_get_user_data(c));
  if (ctx == nullptr)
    return;
  mgmt_sock_t *conn = ctx->tc_conn;
  if (pox_get_status(c->pc_pox) == POX_STATUS_ERROR) {
    // A broken reply ends the task.
    if (conn != nullptr && ctx->tc_open)
      ms_reply_freeform_end(conn);
    ctx->tc_open = 0;
    if (conn != nullptr)
      xml_send_error(conn, kSource, "Could not read reply: %s", pox_get_result_string(c->pc_pox));
    pxut_release_child(c);
    return;
  }
  ctx->tc_calls++;
  if (ctx->tc_run_command) {
    if (ctx->tc_calls == 1)
      run_command(c, ctx);
    return;
  }
  if (pox_get_node_count(c->pc_pox) > 0) {
    if (ctx->tc_calls == 1 || conn == nullptr)
      return;
    if (ctx->tc_calls == 2) {
      if (ctx->tc_first_kind == POX_START)
        put(conn, "\n");
      else
        ms_reply_freeform_end(conn);
      ctx->tc_open = 0;
    }
    return;
  }
  if (conn != nullptr && ctx->tc_calls == 1) {
    ms_reply_freeform_start(conn);
    put(conn, "Process exited without output\n");
    ms_reply_freeform_end(conn);
  }
}

extern "C" int task_start(const char *user, const char *request, int seconds, uint64_t taskid,
                          mgmt_sock_t *conn, mgmt_sock_t *reply) {
  auto *ctx = new (std::nothrow) task_ctx_t{};
  if (ctx == nullptr) {
    xml_send_error(reply, kSource, "Could not start child: %s", strerror(ENOMEM));
    return 1;
  }
  std::string req = request != nullptr ? request : "";
  xml_unescape(req.data());
  req.resize(std::strlen(req.c_str()));
  pxut_child_t *c = nullptr;
  uint64_t id = pxut_start_vosd_xml(user, &c, taskid);
  if (id == 0 || c == nullptr) {
    xml_send_error(reply, kSource, "Could not start child: %s", strerror(errno));
    delete ctx;
    return 1;
  }
  pxut_set_user_data(c, ctx, free_ctx);
  ctx->tc_limit = seconds;
  ctx->tc_conn = conn;
  std::string why;
  const char *fmt = "Could write command: %s";
  bool ok = pox_write_command(c->pc_pox, req.c_str()) == 0;
  if (!ok)
    why = pox_get_result_string(c->pc_pox);
  else
    ok = start_reading(c, ctx, &why, &fmt);
  if (!ok) {
    xml_send_error(reply, kSource, fmt, why.c_str());
    pxut_release_child(c);
    return 1;
  }
  if (conn == nullptr) {
    xml_send(reply, "<%s xmlns=\"%s\">", xml_ui_tag(ODL_TAG_TASK_INFORMATION),
             XML_SCHEMA_NAMESPACE);
    task_status_listing(reply, c);
    xml_send(reply, "</%s>", xml_ui_tag(ODL_TAG_TASK_INFORMATION));
  } else {
    async_peer_t *ap = portiqd_ui_peer(conn);
    if (ap != nullptr) {
      if (ap->ap_taskid != 0 && ap->ap_taskid != id)
        release_superseded(conn, ap->ap_taskid);
      ap->ap_taskid = id;
    }
  }
  return 0;
}

extern "C" void task_status_listing(mgmt_sock_t *msp, pxut_child_t *c) {
  char num[32], attr[64];
  std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(c->pc_taskid));
  xml_send(msp, "<%s>", xml_ui_tag(ODL_TAG_TASK));
  xml_send_element(msp, xml_ui_tag(ODL_TAG_TASK_ID), nullptr, num);
  if (c->pc_user != nullptr && *c->pc_user != '\0')
    xml_send_element(msp, xml_ui_tag(ODL_TAG_TASK_USER), nullptr, c->pc_user);
  if (c->pc_command != nullptr && *c->pc_command != '\0')
    xml_send_element(msp, xml_ui_tag(ODL_TAG_TASK_COMMAND), nullptr, c->pc_command);
  xml_send_element(msp, xml_ui_tag(ODL_TAG_TASK_STATE), nullptr,
                   c->pc_state == PXUT_RUNNING ? "running" : "exited");
  xml_send_element(msp, xml_ui_tag(ODL_TAG_TASK_RESULT), nullptr, pox_get_result_string(c->pc_pox));
  xml_send_element(msp, xml_ui_tag(ODL_TAG_START_TIME),
                   xml_attr_seconds(attr, sizeof attr, c->pc_start_time),
                   local_time(c->pc_start_time).c_str());
  if (c->pc_state == PXUT_EXITED) {
    xml_send_element(msp, xml_ui_tag(ODL_TAG_END_TIME),
                     xml_attr_seconds(attr, sizeof attr, c->pc_end_time),
                     local_time(c->pc_end_time).c_str());
    char exit_text[64];
    int st = c->pc_exit_status;
    if (WIFSIGNALED(st))
      std::snprintf(exit_text, sizeof exit_text, "killed by signal %d", WTERMSIG(st));
    else
      std::snprintf(exit_text, sizeof exit_text, "exited with status %d", WEXITSTATUS(st));
    xml_send_element(msp, xml_ui_tag(ODL_TAG_EXIT_STATUS), nullptr, exit_text);
  }
  xml_send(msp, "</%s>", xml_ui_tag(ODL_TAG_TASK));
}

extern "C" void task_output_emit_nodes(mgmt_sock_t *msp, pxut_child_t *c, int wrapped) {
  std::string out;
  if (wrapped)
    out.append("<rpc-reply>\n");
  const pox_node_t *prev = nullptr;
  bool in_output = false;
  for (const pox_node_t *n = pox_get_nodes(c->pc_pox); n != nullptr; n = n->pn_next) {
    if (named(n, "rpc-reply"))
      continue;
    for (int copy = 0; copy <= n->pn_repeat; copy++) {
      if (prev != nullptr && prev->pn_kind != POX_TEXT && n->pn_kind != POX_TEXT)
        out.append("\n");
      out.append(take(pox_xml_make_tag(n)));
      bool output_tag = named(n, "output") && (n->pn_kind == POX_START || n->pn_kind == POX_END);
      if (output_tag || (in_output && n->pn_kind == POX_TEXT))
        out.append("\n");
      if (output_tag)
        in_output = n->pn_kind == POX_START;
      prev = n;
    }
  }
  if (wrapped)
    out.append("\n</rpc-reply>\n");
  put(msp, out);
}

extern "C" void task_output_emit_text(mgmt_sock_t *msp, pxut_child_t *c) {
  std::string out = "<output";
  if (pox_get_status(c->pc_pox) == POX_STATUS_IDLE)
    out.append(" done=\"done\"");
  out.append(">\n");
  for (const pox_node_t *n = pox_get_nodes(c->pc_pox); n != nullptr; n = n->pn_next) {
    if (named(n, "rpc-reply") || named(n, "output"))
      continue;
    for (int copy = 0; copy <= n->pn_repeat; copy++)
      out.append(n->pn_name).append("\n");
  }
  out.append("</output>\n");
  put(msp, out);
}
