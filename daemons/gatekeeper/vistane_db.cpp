// The web-session file (see vistane_db.h): the session table as an XML
// document through libxml2's tree API and XPath, its formatted dump, the -x
// listing through the streaming reader, and the -L logout.
//
// Each operation works on one document: the in-memory one of the branch
// security-gateway family (loaded by init_vistane_users_read; its presence is
// what selects that mode), or a copy read from the file for this operation
// alone, under the exclusive flock of VISTANE_LOCK_FILE until it is written
// back. Outside text never reaches an XPath expression with an apostrophe in
// it, so a value cannot change what a query selects.
#include "vistane_db.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <libxml/xpath.h>

#include "gatekeeper.h"
#include "login.h"
#include "portiqd.h"
#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/file_replace.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>
#include <tavix/base/xml_escape.h>

using tavix::base::UniqueFd;

namespace {

// These are the element names of the table; every query below starts from this root and its user
// elements.
constexpr const char *kRootName = "web-management-users";
constexpr const char *kUserName = "web-management-user";
// The value goes between apostrophes, which is why every value passed to these formats is first
// checked by xpath_safe; kQueryId takes a number instead.
constexpr const char *kQueryUser = "/web-management-users/web-management-user[user='%s']";
constexpr const char *kQuerySid = "/web-management-users/web-management-user[session-id='%s']";
constexpr const char *kQueryId = "/web-management-users/web-management-user[id='%d']";
constexpr const char *kQueryAll = "/web-management-users/web-management-user";
// This is the readable time stored as element text: abbreviated month, day, year and the 12-hour
// clock of %r. Reads use the seconds attribute instead of this text.
constexpr const char *kTimeFormat = "%b %e %Y, %r";
// The delay between a change in memory mode and its write to the file; it passes through
// tavix::base::scaled before use.
constexpr auto kAlarmDelay = std::chrono::seconds(10);
// A session file larger than this is not ours (1,000 sessions take ~400 KiB).
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;
// Parser messages are suppressed, and no network fetch is made while the file or a buffer is read.
constexpr int kParseOptions = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET;

// Casts between libxml2's unsigned xmlChar strings and char strings, both ways.
const xmlChar *X(const char *s) {
  return reinterpret_cast<const xmlChar *>(s);
}
const char *C(const xmlChar *s) {
  return reinterpret_cast<const char *>(s);
}

// The in-memory table of the branch security-gateway family.
struct MemoryTable {
  // A non-null doc is the memory-mode switch read by Table, save, the alarm and flush; ctx is the
  // XPath context that every memory-mode query shares.
  xmlDocPtr doc = nullptr;
  xmlNodePtr root = nullptr;
  xmlXPathContextPtr ctx = nullptr;
  // Set by vistane_users_alarm. While it is set, the next save in memory mode writes at once and
  // clears it instead of arming the timer.
  bool alarm_fired = false;
};
MemoryTable g_mem;

// Text is safe inside '...' of an XPath expression.
bool xpath_safe(const char *s) {
  // A null pointer is rejected as well.
  return s != nullptr && std::strchr(s, '\'') == nullptr;
}
// A session id may also name a file in var/sess: no apostrophe, no "/".
bool session_id_safe(const char *s) {
  return xpath_safe(s) && std::strchr(s, '/') == nullptr;
}

// Formats printf-style into a std::string, cut at 1023 bytes. vsnprintf returns the full length it
// wanted, so n is capped: a 1500-byte result keeps its first 1023 bytes.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0)
    return std::string();
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Joins VISTANE_JAIL, VISTANE_SESS_DIR and the name, then maps the result through sysroot_path;
// for example, page_session_path("ab") names sess_ab in that directory.
std::string sess_path(const char *name) {
  std::string p(VISTANE_JAIL);
  p.append(VISTANE_SESS_DIR).append(name);
  return tavix::sysroot_path(p);
}
std::string page_session_path(const char *sid) {
  std::string name("sess_");
  name.append(sid);
  return sess_path(name.c_str());
}

// Sets mode 0600 on a regular file without following a symbolic link.
void chmod_private(const std::string &path) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking the
  // open. fstat on the opened descriptor checks the same object that fchmod then changes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    (void)fchmod(fd.get(), 0600);
}
// Removes a page session file; unlink never follows a symbolic link, and a
// session id with "/" never gets here.
void remove_page_session(const char *sid) {
  // Empty, null or rejected ids are ignored, so a record without a session id removes no file.
  if (sid == nullptr || *sid == '\0' || !session_id_safe(sid))
    return;
  (void)::unlink(page_session_path(sid).c_str());
}

// The exclusive lock of the file for one read-modify-write.
class FileLock {
public:
  // Opens the lock file, creating it with mode 0600, and takes LOCK_EX, waiting for other holders.
  // If either step fails, the descriptor is dropped and the caller carries on without a lock. The
  // lock lasts until the object is destroyed, because closing its only descriptor releases it. A
  // second FileLock opens a new descriptor, so it waits on the first one even within the same
  // process.
  FileLock() {
    std::string p = tavix::sysroot_path(VISTANE_LOCK_FILE);
    fd_.reset(::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_ && tavix::base::flock_retry(fd_.get(), LOCK_EX) != 0)
      fd_.reset();
  }

private:
  UniqueFd fd_;
};

// Reads the whole file (not following a link) into out; false when it is
// missing, unreadable, not a regular file or larger than kMaxFileBytes.
bool read_file(const std::string &path, std::string *out) {
  // The size is checked with fstat before reading and again as data arrives, because the file may
  // grow in between; out is left untouched when the first checks fail.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes)
    return false;
  out->clear();
  char buf[65536];
  for (;;) {
    // A read interrupted by a signal is retried instead of failing.
    ssize_t n = tavix::base::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > static_cast<size_t>(kMaxFileBytes))
      return false;
  }
}

// Builds a document that holds only an empty root element; it returns nullptr only when libxml2
// cannot allocate.
xmlDocPtr new_table() {
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  if (doc == nullptr)
    return nullptr;
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, X(kRootName), nullptr);
  if (root == nullptr) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  xmlDocSetRootElement(doc, root);
  return doc;
}

// A table parsed from memory, or NULL when the text is no session table.
xmlDocPtr parse_table(const char *buf, size_t len) {
  // The length bound also keeps the int cast below in range.
  if (len == 0 || len > static_cast<size_t>(kMaxFileBytes))
    return nullptr;
  xmlDocPtr doc = xmlReadMemory(buf, static_cast<int>(len), nullptr, nullptr, kParseOptions);
  if (doc == nullptr)
    return nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // A well-formed document with any other root element is not a session table, so it is freed.
  if (root == nullptr || xmlStrcmp(root->name, X(kRootName)) != 0) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

// The table in the file, or a new empty one when the file is missing,
// unreadable, malformed or huge.
xmlDocPtr load_table() {
  std::string text;
  xmlDocPtr doc = nullptr;
  if (read_file(tavix::sysroot_path(VISTANE_USERS_FILE), &text))
    doc = parse_table(text.data(), text.size());
  return doc != nullptr ? doc : new_table();
}

// The formatted dump with the leading spaces of every line removed.
std::string dump_text(xmlDocPtr doc) {
  // Format 1 makes xmlDocDumpFormatMemory indent nested elements. Dropping the spaces at each line
  // start keeps one element per line with no indentation, so "  <user>bob</user>" becomes
  // "<user>bob</user>".
  xmlChar *mem = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc, &mem, &size, 1);
  std::string out;
  if (mem == nullptr)
    return out;
  out.reserve(static_cast<size_t>(size));
  bool line_start = true;
  for (int i = 0; i < size; i++) {
    char c = static_cast<char>(mem[i]);
    if (line_start && c == ' ')
      continue;
    out += c;
    line_start = c == '\n';
  }
  xmlFree(mem);
  return out;
}

// Writes the file: a new file beside it, then renamed over it and the
// directory synced. The web server's account may write var/sess, so the new
// file is made with O_EXCL|O_NOFOLLOW after removing whatever has its name.
bool write_table(xmlDocPtr doc) {
  std::string text = dump_text(doc);
  // An empty dump leaves the file as it was.
  if (text.empty())
    return false;
  // FileReplace creates the new file beside the target and commit is the rename, so a failure
  // before commit leaves the old file in place. Each failure is logged under the
  // vistane_db_dump_xml name together with errno.
  tavix::base::FileReplace out(tavix::sysroot_path(VISTANE_USERS_FILE), 0600);
  if (!out.ok()) {
    logging(LOG_ERR, "%s: open %s: %s", "vistane_db_dump_xml", out.tmp().c_str(), strerror(errno));
    return false;
  }
  if (!tavix::base::write_all(out.fd(), text.data(), text.size()) || !out.sync()) {
    logging(LOG_ERR, "%s: write %s: %s", "vistane_db_dump_xml", out.tmp().c_str(), strerror(errno));
    return false;
  }
  if (!out.commit()) {
    logging(LOG_ERR, "%s: rename %s: %s", "vistane_db_dump_xml", out.path().c_str(),
            strerror(errno));
    return false;
  }
  return true;
}

// The document one operation works on.
class Table {
public:
  // Memory mode borrows g_mem's document and context and takes no lock. File mode takes the lock
  // before loading, so the lock covers the read, every change and the save, until the Table is
  // destroyed.
  Table() {
    if (g_mem.doc != nullptr) {
      doc_ = g_mem.doc;
      ctx_ = g_mem.ctx;
      return;
    }
    lock_.emplace();
    doc_ = load_table();
    if (doc_ != nullptr)
      ctx_ = xmlXPathNewContext(doc_);
  }
  // A borrowed memory-mode document is never freed here. lock_ is declared first, so it is
  // destroyed last, after the copy has been freed.
  ~Table() {
    if (g_mem.doc != nullptr && doc_ == g_mem.doc)
      return;
    if (ctx_ != nullptr)
      xmlXPathFreeContext(ctx_);
    if (doc_ != nullptr)
      xmlFreeDoc(doc_);
  }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;

  // Every entry point checks this before it runs any operation.
  bool ok() const { return doc_ != nullptr && ctx_ != nullptr; }
  xmlDocPtr doc() const { return doc_; }
  xmlNodePtr root() const { return xmlDocGetRootElement(doc_); }
  bool memory() const { return g_mem.doc != nullptr; }

  // The element nodes the query selects; false when it cannot be evaluated.
  bool query(const std::string &expr, std::vector<xmlNodePtr> *out) const {
    // A result that is not a node-set leaves out empty but still returns true. Only element nodes
    // are kept.
    out->clear();
    xmlXPathObjectPtr r = xmlXPathEvalExpression(X(expr.c_str()), ctx_);
    if (r == nullptr)
      return false;
    if (r->type == XPATH_NODESET && r->nodesetval != nullptr)
      for (int i = 0; i < r->nodesetval->nodeNr; i++)
        if (r->nodesetval->nodeTab[i]->type == XML_ELEMENT_NODE)
          out->push_back(r->nodesetval->nodeTab[i]);
    xmlXPathFreeObject(r);
    return true;
  }

  // Writes a change: at once, or on the branch security-gateway family
  // through the 10-second alarm.
  void save(const char *fn) const {
    // File mode writes at once, while the Table's lock is still held.
    if (!memory()) {
      vistane_dump(doc_);
      return;
    }
    // The alarm has fired since the last save, so the table is written now and the flag cleared
    // instead of arming a new timer.
    if (g_mem.alarm_fired) {
      vistane_dump(doc_);
      g_mem.alarm_fired = false;
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Alarm on TULKA is reset", fn);
      return;
    }
    // Otherwise ITIMER_REAL is armed. setitimer replaces any pending timer, so each change in
    // memory mode pushes the write back by the full delay. For example, 10 s is 10,000,000,000 ns,
    // which gives tv_sec 10 and tv_usec 0.
    auto ns = tavix::base::scaled(kAlarmDelay).count();
    // A non-positive scaled delay becomes 1000 ns, which rounds down to 0 µs.
    if (ns <= 0)
      ns = 1000;
    struct itimerval it {};
    it.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    it.it_value.tv_usec = static_cast<suseconds_t>((ns % 1000000000) / 1000);
    // An all-zero it_value would disarm the timer instead of arming it, so the smallest delay is 1
    // µs.
    if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0)
      it.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &it, nullptr);
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Alarm set on TULKA", fn);
  }

  // In memory mode the memory document is written whatever doc is passed. A failed write is only
  // logged, inside write_table.
  static void vistane_dump(xmlDocPtr doc) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: dump vistane xml", "vistane_db_dump_xml");
    xmlDocPtr d = g_mem.doc != nullptr ? g_mem.doc : doc;
    if (d != nullptr)
      write_table(d);
  }

private:
  std::optional<FileLock> lock_;
  xmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr ctx_ = nullptr;
};

// The text of the named child element, or "".
std::string child_text(xmlNodePtr n, const char *name) {
  // Returns the text of the first child with that name; xmlNodeGetContent joins all the text
  // beneath it.
  for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, X(name)) == 0) {
      xmlChar *t = xmlNodeGetContent(c);
      std::string s = t != nullptr ? C(t) : "";
      xmlFree(t);
      return s;
    }
  return std::string();
}
xmlNodePtr child(xmlNodePtr n, const char *name) {
  for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, X(name)) == 0)
      return c;
  return nullptr;
}
long long to_ll(const std::string &s) {
  return std::strtoll(s.c_str(), nullptr, 10);
}
// The "seconds" attribute of the named child, 0 when absent.
long long child_seconds(xmlNodePtr n, const char *name) {
  // Reads the seconds attribute, not the element text, which holds only the formatted local time.
  xmlNodePtr c = child(n, name);
  if (c == nullptr)
    return 0;
  xmlChar *v = xmlGetProp(c, X("seconds"));
  long long s = v != nullptr ? std::strtoll(C(v), nullptr, 10) : 0;
  xmlFree(v);
  return s;
}

// snprintf cuts src to N-1 bytes and always writes the terminating NUL.
template <size_t N> void copy_cut(char (&dst)[N], const std::string &src) {
  std::snprintf(dst, N, "%s", src.c_str());
}

// Missing fields, or fields that are not numbers, come out as empty strings or 0, because strtoll
// gives 0 when there are no digits.
void fill_record(xmlNodePtr n, vistane_session_t *out) {
  copy_cut(out->vs_user, child_text(n, "user"));
  copy_cut(out->vs_session_id, child_text(n, "session-id"));
  copy_cut(out->vs_from, child_text(n, "from"));
  out->vs_login_time = child_seconds(n, "login-time");
  out->vs_last_update = child_seconds(n, "last-update");
  out->vs_timeout = static_cast<uint32_t>(to_ll(child_text(n, "timeout")));
  out->vs_id = static_cast<uint32_t>(to_ll(child_text(n, "id")));
}

// Formats seconds since the epoch in the local time zone with kTimeFormat; the result is empty if
// the conversion fails.
std::string local_time(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[64];
  if (localtime_r(&tt, &tm) == nullptr || strftime(buf, sizeof buf, kTimeFormat, &tm) == 0)
    return std::string();
  return buf;
}

// The element text is for people to read; the seconds attribute is what child_seconds reads back.
void add_time_child(xmlNodePtr u, const char *name, int64_t t) {
  xmlNodePtr c = xmlNewTextChild(u, nullptr, X(name), X(local_time(t).c_str()));
  if (c != nullptr)
    xmlNewProp(c, X("seconds"), X(std::to_string(t).c_str()));
}

// Appends a user element with id, timeout, user, session-id, from, a tty of "vistane" followed by
// the id (id 3 gives vistane3) and the two times. strnlen bounds each fixed-size field, so a field
// that fills its array without a NUL is still read within the array.
xmlNodePtr build_user(xmlNodePtr root, const vistane_session_t *r, uint32_t id) {
  xmlNodePtr u = xmlNewChild(root, nullptr, X(kUserName), nullptr);
  if (u == nullptr)
    return nullptr;
  std::string tty("vistane");
  tty.append(std::to_string(id));
  xmlNewTextChild(u, nullptr, X("id"), X(std::to_string(id).c_str()));
  xmlNewTextChild(u, nullptr, X("timeout"), X(std::to_string(r->vs_timeout).c_str()));
  xmlNewTextChild(u, nullptr, X("user"),
                  X(std::string(r->vs_user, strnlen(r->vs_user, sizeof r->vs_user)).c_str()));
  xmlNewTextChild(
      u, nullptr, X("session-id"),
      X(std::string(r->vs_session_id, strnlen(r->vs_session_id, sizeof r->vs_session_id)).c_str()));
  xmlNewTextChild(u, nullptr, X("from"),
                  X(std::string(r->vs_from, strnlen(r->vs_from, sizeof r->vs_from)).c_str()));
  xmlNewTextChild(u, nullptr, X("tty"), X(tty.c_str()));
  add_time_child(u, "login-time", r->vs_login_time);
  add_time_child(u, "last-update", r->vs_last_update);
  return u;
}

// Detaches the node and then frees it; the pointer is invalid afterwards.
void unlink_node(xmlNodePtr n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

// out is zeroed first, so a miss returns 0 with an all-zero record, and only the first hit is
// copied. A value xpath_safe rejects, or a failed query, returns -1.
int op_find(Table &t, const char *query_fmt, const char *value, vistane_session_t *out) {
  if (out == nullptr)
    return -1;
  std::memset(out, 0, sizeof *out);
  if (!xpath_safe(value))
    return -1;
  std::vector<xmlNodePtr> hits;
  if (!t.query(format(query_fmt, value), &hits))
    return -1;
  if (!hits.empty())
    fill_record(hits.front(), out);
  return 0;
}

int op_add(Table &t, const vistane_session_t *r) {
  if (r == nullptr)
    return -1;
  // The fixed-size fields are bounded by strnlen before the checks, which need NUL-terminated
  // strings.
  std::string sid(r->vs_session_id, strnlen(r->vs_session_id, sizeof r->vs_session_id));
  std::string user(r->vs_user, strnlen(r->vs_user, sizeof r->vs_user));
  if (!session_id_safe(sid.c_str()) || !xpath_safe(user.c_str()))
    return -1;
  std::vector<xmlNodePtr> hits;
  if (!t.query(format(kQuerySid, sid.c_str()), &hits))
    return -1;
  uint32_t id = 0;
  // When memory mode refreshes an existing session that has a last-update child, a new last-update
  // element is swapped in and everything else is kept.
  if (t.memory() && !hits.empty() && child(hits.front(), "last-update") != nullptr) {
    // In memory only the last update changes.
    xmlNodePtr old = child(hits.front(), "last-update");
    xmlNodePtr fresh =
        xmlNewDocNode(t.doc(), nullptr, X("last-update"), X(local_time(r->vs_last_update).c_str()));
    if (fresh == nullptr)
      return -1;
    xmlNewProp(fresh, X("seconds"), X(std::to_string(r->vs_last_update).c_str()));
    xmlReplaceNode(old, fresh);
    // xmlReplaceNode unlinks the old node without freeing it, so it is freed here.
    xmlFreeNode(old);
  } else {
    // Otherwise every record with this session id is removed, and the id of the first one is kept
    // for the new record, so a refresh in file mode keeps its id and tty.
    if (!hits.empty()) {
      id = static_cast<uint32_t>(to_ll(child_text(hits.front(), "id")));
      for (xmlNodePtr n : hits)
        unlink_node(n);
    }
    // If there is no id to reuse (none was found, or the id was 0 or not a number), the smallest
    // unused id from 1 is taken: with ids 1, 2 and 4 in the table, n stops at 3.
    for (uint32_t n = 1; id == 0; n++) {
      std::vector<xmlNodePtr> used;
      if (!t.query(format(kQueryId, static_cast<int>(n)), &used))
        return -1;
      if (used.empty())
        id = n;
    }
    if (build_user(t.root(), r, id) == nullptr)
      return -1;
  }
  // Both files are set to mode 0600 on every add, whichever branch ran.
  chmod_private(tavix::sysroot_path(VISTANE_USERS_FILE));
  chmod_private(sess_path("php.log"));
  t.save("vistane_db_user_op");
  return 0;
}

int op_delete(Table &t, const char *sid) {
  // An id that session_id_safe rejects is refused before any query runs.
  if (!session_id_safe(sid))
    return -1;
  std::vector<xmlNodePtr> hits;
  if (!t.query(format(kQuerySid, sid), &hits))
    return -1;
  // Every matching record is removed, and the table is saved even when the session id matched
  // none.
  for (xmlNodePtr n : hits)
    unlink_node(n);
  // The page's session file is removed only in memory mode.
  if (t.memory())
    remove_page_session(sid);
  t.save("vistane_db_user_op");
  return 0;
}

int op_expire(Table &t, time_t now) {
  std::vector<xmlNodePtr> all;
  if (!t.query(kQueryAll, &all))
    return -1;
  bool removed = false;
  for (xmlNodePtr n : all) {
    std::string sid = child_text(n, "session-id");
    // A record without last-update reads as 0 seconds, so its idle time equals now. For example,
    // with last-update 1000 and timeout 600, at now 1600 the idle time is 600 and the record
    // stays; at 1601 it is removed along with its page file.
    long long idle = static_cast<long long>(now) - child_seconds(n, "last-update");
    if (idle > to_ll(child_text(n, "timeout"))) {
      unlink_node(n);
      remove_page_session(sid.c_str());
      removed = true;
    } else if (!sid.empty() && session_id_safe(sid.c_str())) {
      // Sessions that stay get their page file set to mode 0600.
      chmod_private(page_session_path(sid.c_str()));
    }
  }
  // A pass that expired nothing leaves the table as it was: rewriting the
  // file would only cost its syncs (every session refresh expires twice).
  if (removed)
    t.save("vistane_db_user_op");
  return 0;
}

// ---- the -x listing -------------------------------------------------------

// The login time as `w` shows it.
std::string w_login_time(long long login, time_t now) {
  // Follows w's rules. Within a week (under 604801 s) it shows the clock time if the login was on
  // the same day of the same year, otherwise the weekday and hour; older logins show day, month
  // and two-digit year. A non-empty T_FMT_AMPM selects the 12-hour forms.
  time_t t = static_cast<time_t>(login);
  struct tm tm {
  }, tn{};
  if (localtime_r(&t, &tm) == nullptr || localtime_r(&now, &tn) == nullptr)
    return std::string();
  const char *ampm = nl_langinfo(T_FMT_AMPM);
  bool twelve = ampm != nullptr && *ampm != '\0';
  const char *fmt;
  if (static_cast<long long>(now) - login < 604801)
    fmt = (tm.tm_yday == tn.tm_yday && tm.tm_year == tn.tm_year) ? (twelve ? "%l:%M%p" : "%k:%M")
                                                                 : (twelve ? "%a%I%p" : "%a%H");
  else
    fmt = "%d%b%y";
  char buf[64];
  if (strftime(buf, sizeof buf, fmt, &tm) == 0)
    return std::string();
  // %l and %k pad a single-digit hour with a space, which is skipped here, so 9:05 prints as
  // "9:05".
  const char *p = buf;
  while (*p == ' ')
    p++;
  return p;
}

std::string idle_text(long long idle) {
  char buf[64];
  // Shows idle time as w does. Under 60 s it prints "-"; under an hour, the minutes in two columns
  // (300 gives " 5"); under 36 h, hours and minutes (7260 gives " 2:01"). Beyond that it prints
  // whole days: 200000 gives "2days", and a single day gives "1day " with a trailing space.
  if (idle < 60)
    return "-";
  if (idle < 3600)
    std::snprintf(buf, sizeof buf, "%2d", static_cast<int>(idle / 60));
  else if (idle < 129600)
    std::snprintf(buf, sizeof buf, "%2d:%02d", static_cast<int>(idle / 3600),
                  static_cast<int>((idle % 3600) / 60));
  else {
    long long days = idle / 86400;
    std::snprintf(buf, sizeof buf, "%dday%s", static_cast<int>(days), days > 1 ? "s" : " ");
  }
  return buf;
}

// Returns 0 when the attribute is missing or not a number.
long long attr_seconds(xmlTextReaderPtr r) {
  xmlChar *v = xmlTextReaderGetAttribute(r, X("seconds"));
  long long s = v != nullptr ? std::strtoll(C(v), nullptr, 10) : 0;
  xmlFree(v);
  return s;
}

void print_stream(const char *buf, size_t len, FILE *out, time_t now) {
  // Re-serializes the buffer node by node as it is read. Only element names are written, so
  // attributes are not copied. login-time gets w-style text and a tavix:seconds attribute, and
  // last-update is renamed idle-time and holds now minus its seconds.
  xmlTextReaderPtr r =
      xmlReaderForMemory(buf, static_cast<int>(len), nullptr, nullptr, kParseOptions);
  if (r == nullptr)
    return;
  // Inside login-time or last-update: their text is replaced.
  enum { kNone, kLogin, kIdle } inside = kNone;
  while (xmlTextReaderRead(r) == 1) {
    const char *name = C(xmlTextReaderConstName(r));
    if (name == nullptr)
      name = "";
    switch (xmlTextReaderNodeType(r)) {
    case XML_READER_TYPE_ELEMENT: {
      bool empty = xmlTextReaderIsEmptyElement(r) == 1;
      // An empty login-time or last-update element has no end tag to close a replacement, so it is
      // printed unchanged as an empty element.
      if (std::strcmp(name, "login-time") == 0 && !empty) {
        long long s = attr_seconds(r);
        std::fprintf(out, "<%s tavix:seconds=\"%lld\">", name, s);
        std::fputs(w_login_time(s, now).c_str(), out);
        inside = kLogin;
      } else if (std::strcmp(name, "last-update") == 0 && !empty) {
        long long idle = static_cast<long long>(now) - attr_seconds(r);
        std::fprintf(out, "<idle-time tavix:seconds=\"%lld\">", idle);
        std::fputs(idle_text(idle).c_str(), out);
        inside = kIdle;
      } else if (empty) {
        std::fprintf(out, "<%s/>", name);
      } else {
        std::fprintf(out, "<%s>", name);
      }
      break;
    }
    case XML_READER_TYPE_END_ELEMENT:
      // The end tag of last-update has to match its renamed start tag.
      if (inside == kIdle)
        std::fputs("</idle-time>", out);
      else
        std::fprintf(out, "</%s>", name);
      inside = kNone;
      break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
    case XML_READER_TYPE_WHITESPACE:
      // Text inside the two replaced elements is dropped; the computed text stands in for it.
      if (inside == kNone) {
        const xmlChar *v = xmlTextReaderConstValue(r);
        if (v != nullptr)
          // Text of the listing, with '"' escaped as well.
          std::fputs(tavix::base::xml_escape(C(v), tavix::base::kXmlAttr).c_str(), out);
      }
      break;
    default:
      break;
    }
  }
  xmlFreeTextReader(r);
  std::fputc('\n', out);
}

// ---- -L -------------------------------------------------------------------

std::vector<std::string> split_words(const char *s) {
  // Splits on spaces, tabs and newlines; a run of separators gives no empty words.
  std::vector<std::string> w;
  std::string cur;
  for (; s != nullptr && *s != '\0'; s++) {
    if (*s == ' ' || *s == '\t' || *s == '\n') {
      if (!cur.empty())
        w.push_back(cur);
      cur.clear();
    } else {
      cur += *s;
    }
  }
  if (!cur.empty())
    w.push_back(cur);
  return w;
}

// Parses "user NAME" and/or "tty TERM"; false for any other word or neither.
bool parse_logout(const char *text, std::string *user, std::string *tty) {
  // Words are taken as key-value pairs, and an odd count, an unknown key or a repeated key fails.
  // For example, "user bob tty vistane*" gives user bob and tty vistane*.
  std::vector<std::string> w = split_words(text);
  bool have_user = false, have_tty = false;
  for (size_t i = 0; i < w.size(); i += 2) {
    if (i + 1 >= w.size())
      return false;
    if (w[i] == "user" && !have_user) {
      *user = w[i + 1];
      have_user = true;
    } else if (w[i] == "tty" && !have_tty) {
      *tty = w[i + 1];
      have_tty = true;
    } else {
      return false;
    }
  }
  return have_user || have_tty;
}

int forward_logout(const std::string &user, const std::string &tty, bool have_user, bool have_tty) {
  // Sends the logout to the broker's socket inside the jail as one gk_request_t, with the text
  // rebuilt from the parsed words.
  gk_request_t rec;
  std::memset(&rec, 0, sizeof rec);
  rec.gk_type = htonl(GK_TYPE_LOGOUT);
  rec.gk_data = 1; // host order, as the broker reads it
  std::string text;
  if (have_user)
    text.append("user ").append(user);
  if (have_tty)
    text.append(have_user ? " tty " : "tty ").append(tty);
  std::snprintf(rec.gk_text, sizeof rec.gk_text, "%s", text.c_str());
  std::string path(VISTANE_JAIL);
  path.append(GK_SOCKET_NAME);
  path = tavix::sysroot_path(path);
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  // A path that would not fit in sun_path together with its NUL returns 1 before any connect.
  if (!s || path.size() >= sizeof sun.sun_path)
    return 1;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  if (tavix::base::retry_eintr([&] {
        return ::connect(s.get(), reinterpret_cast<struct sockaddr *>(&sun), sizeof sun);
      }) != 0)
    return 1;
  (void)tavix::base::send_all(s.get(), &rec, sizeof rec);
  // Once connected, the result is 0 whether or not the send succeeded.
  return 0;
}

} // namespace

extern "C" time_t vistane_db_now(void) {
  // This is the clock that expiry and the listing compare against.
  return login_clock_now();
}

namespace tavix::portiqd::vistane {

// Every operation traces its call, whichever form the caller used.
static void trace_op() {
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: user op on vistane db xml", "vistane_db_user_op");
}

int find_user(const char *user, vistane_session_t *out) {
  trace_op();
  // out is zeroed before the Table is built, so it is zero even when loading fails and -1 is
  // returned.
  if (out != nullptr)
    std::memset(out, 0, sizeof *out);
  Table t;
  return t.ok() ? op_find(t, kQueryUser, user, out) : -1;
}

int find_session(const char *session_id, vistane_session_t *out) {
  trace_op();
  if (out != nullptr)
    std::memset(out, 0, sizeof *out);
  Table t;
  return t.ok() ? op_find(t, kQuerySid, session_id, out) : -1;
}

int add(const vistane_session_t &rec) {
  trace_op();
  Table t;
  return t.ok() ? op_add(t, &rec) : -1;
}

int remove(const char *session_id) {
  trace_op();
  Table t;
  return t.ok() ? op_delete(t, session_id) : -1;
}

int expire() {
  trace_op();
  Table t;
  // Uses vistane_db_now as the current time.
  return t.ok() ? op_expire(t, vistane_db_now()) : -1;
}

} // namespace tavix::portiqd::vistane

// op selects the operation, and the variadic arguments follow it. The finds take a text and an
// output record, add takes a record pointer, and delete takes a session id. A null record or an
// unknown op only traces and returns -1.
extern "C" int vistane_db_user_op(int op, ...) {
  namespace vistane = tavix::portiqd::vistane;
  va_list ap;
  va_start(ap, op);
  int r = -1;
  switch (op) {
  case VISTANE_OP_FIND_USER:
  case VISTANE_OP_FIND_SID: {
    const char *text = va_arg(ap, const char *);
    vistane_session_t *out = va_arg(ap, vistane_session_t *);
    r = op == VISTANE_OP_FIND_USER ? vistane::find_user(text, out)
                                   : vistane::find_session(text, out);
    break;
  }
  case VISTANE_OP_ADD: {
    const vistane_session_t *rec = va_arg(ap, const vistane_session_t *);
    if (rec != nullptr)
      r = vistane::add(*rec);
    else
      vistane::trace_op();
    break;
  }
  case VISTANE_OP_DELETE:
    r = vistane::remove(va_arg(ap, const char *));
    break;
  case VISTANE_OP_EXPIRE:
    r = vistane::expire();
    break;
  default:
    vistane::trace_op();
    break;
  }
  va_end(ap);
  return r;
}

extern "C" void vistane_db_print_buffer(const char *buf, size_t len, FILE *out, time_t now) {
  // The buffer is parsed once only to check that it is a session table, and anything else prints
  // an empty root element. The streaming pass then reads the buffer again.
  xmlDocPtr doc = buf != nullptr ? parse_table(buf, len) : nullptr;
  if (doc == nullptr) {
    std::fprintf(out, "<%s/>\n", kRootName);
    return;
  }
  xmlFreeDoc(doc);
  print_stream(buf, len, out, now);
}

extern "C" void vistane_db_print_file(const char *path, FILE *out, time_t now) {
  std::string text;
  // An unreadable file prints as an empty table.
  if (!read_file(path, &text))
    text.clear();
  vistane_db_print_buffer(text.data(), text.size(), out, now);
}

extern "C" void vistane_db_print_users(void) {
  // Expired sessions are dropped first. In memory mode the flush writes the table and leaves
  // memory mode, so the read below sees what was in memory.
  tavix::portiqd::vistane::expire();
  if (g_mem.doc != nullptr)
    vistane_users_flush();
  std::string path = tavix::sysroot_path(VISTANE_USERS_FILE);
  {
    // Shared with the daemon's writers: the listing is of one whole version.
    std::string lp = tavix::sysroot_path(VISTANE_LOCK_FILE);
    // A shared lock admits other readers but waits for a writer holding LOCK_EX. It is released
    // before printing, so slow output never holds up writers.
    UniqueFd lock(::open(lp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock)
      (void)tavix::base::flock_retry(lock.get(), LOCK_SH);
    std::string text;
    if (!read_file(path, &text))
      text.clear();
    lock.reset();
    vistane_db_print_buffer(text.data(), text.size(), stdout, vistane_db_now());
  }
  std::fflush(stdout);
  // Frees libxml2's global parser state.
  xmlCleanupParser();
}

extern "C" int ui_logout_user(const char *words, const char *forward) {
  std::string user, tty;
  // Non-null words act on the local table. When words is null, the forward text is parsed and
  // passed to the broker instead.
  const char *text = words != nullptr ? words : forward;
  if (text == nullptr || !parse_logout(text, &user, &tty))
    return 1;
  // parse_logout never yields an empty value, so these flags mark which keys were given.
  bool have_user = !user.empty(), have_tty = !tty.empty();
  if (words == nullptr)
    return forward_logout(user, tty, have_user, have_tty);

  if ((have_user && !xpath_safe(user.c_str())) || (have_tty && !xpath_safe(tty.c_str())))
    return 1;
  // Builds one predicate from the given keys; for example, user bob and tty vistane* give
  // [user='bob' and starts-with(tty, 'vistane')].
  std::string q = "/web-management-users/web-management-user[";
  if (have_user)
    q += format("%suser='%s'", "", user.c_str());
  if (have_tty) {
    size_t star = tty.find('*');
    // A '*' is allowed only as the last character, where it means a prefix match; anywhere else
    // the logout fails.
    if (star != std::string::npos && star + 1 != tty.size())
      return 1;
    if (star != std::string::npos)
      q += format("%s%sstarts-with(tty, '%s')", "", have_user ? " and " : "",
                  tty.substr(0, star).c_str());
    else
      q += format("%s%stty='%s'", "", have_user ? " and " : "", tty.c_str());
  }
  q += format("%s]", "");
  int removed = 0;
  {
    // The Table lives in this block so its lock is released before expire() builds its own Table,
    // which would otherwise wait on this lock.
    Table t;
    if (!t.ok())
      return 1;
    std::vector<xmlNodePtr> hits;
    if (!t.query(q, &hits))
      return 1;
    for (xmlNodePtr n : hits) {
      // The session id is read before the node is freed.
      remove_page_session(child_text(n, "session-id").c_str());
      unlink_node(n);
      removed++;
    }
    if (removed > 0)
      t.save("ui_logout_user");
  }
  tavix::portiqd::vistane::expire();
  // Returns 0 only when at least one session was logged out.
  return removed > 0 ? 0 : 1;
}

extern "C" void init_vistane_users_read(void) {
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Read the vistane users file during startup",
           "init_vistane_users_read");
  // Any earlier memory table is freed first.
  vistane_db_reset();
  xmlDocPtr doc;
  {
    // The lock covers only the load; after this, memory-mode changes reach the file through the
    // timer and the alarm.
    FileLock lock;
    doc = load_table();
  }
  if (doc == nullptr)
    return;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx == nullptr) {
    xmlFreeDoc(doc);
    return;
  }
  // Setting g_mem.doc is what switches Table and the other entry points to memory mode.
  g_mem.doc = doc;
  g_mem.root = xmlDocGetRootElement(doc);
  g_mem.ctx = ctx;
  g_mem.alarm_fired = false;
}

// Takes the timer signal's number and ignores it. The flag stays set after this write, so the next
// save in memory mode writes at once instead of arming the timer.
extern "C" void vistane_users_alarm(int) {
  if (g_mem.doc == nullptr)
    return;
  g_mem.alarm_fired = true;
  FileLock lock;
  Table::vistane_dump(g_mem.doc);
}

// Leaves memory mode: it cancels the timer, writes the table under the lock, and then frees it, so
// later operations read and write the file directly.
extern "C" void vistane_users_flush(void) {
  if (g_mem.doc == nullptr)
    return;
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr); // the write below is the pending one
  {
    FileLock lock;
    Table::vistane_dump(g_mem.doc);
  }
  vistane_db_reset();
}

// Frees the memory document and context and zeroes g_mem, which returns every entry point to file
// mode.
extern "C" void vistane_db_reset(void) {
  if (g_mem.ctx != nullptr)
    xmlXPathFreeContext(g_mem.ctx);
  if (g_mem.doc != nullptr)
    xmlFreeDoc(g_mem.doc);
  g_mem = MemoryTable{};
}
