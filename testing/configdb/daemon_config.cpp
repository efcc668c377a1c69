/*
 * Turns a text of "set" statements into a committed configuration data file, and reads a daemon's
 * sequence number back from such a file. write_config_file cuts the text into lines and
 * split_statement cuts each line into words. A Writer then walks the schema from the
 * veltrin-config root, making the objects each statement names and setting the attribute at its
 * end, and commit() writes the qkernel package word, the portiqd and orben sequence words and
 * their notify bits. Output goes to a ".writing" sibling that is renamed over the target only
 * after the commit succeeds.
 */
#include "daemon_config.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

#include "ddl_access.h"
#include "ddl_schema.h"
#include "ddl_store.h"
#include "schema_builder.h"
#include "schema_client.h"

namespace tavix::testing {

// Objects are model 2, attributes model 1, lists model 6 with one
// identifier child. Daemon indexes: none 0, vosd 1, portiqd 2, orben 3.
const char *const kDaemonSchema = R"(
package qkernel 0xb85c0935
package tavix-appaccel 1
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/system type=object model=2 flags=config notify=2,3
node veltrin-config/system/host-name type=string flags=config value-size=256 model=1
node veltrin-config/system/time-zone type=string flags=config value-size=1024 model=1
node veltrin-config/system/services type=object model=2 flags=config notify=2
node veltrin-config/system/services/web-management type=object model=2 flags=config notify=2
node veltrin-config/system/services/web-management/management-url type=string flags=config value-size=1024 model=1
node veltrin-config/system/services/web-management/module-mode type=toggle flags=config value-size=1 model=1
node veltrin-config/system/services/web-management/traceoptions type=object model=2 flags=config
node veltrin-config/system/services/web-management/traceoptions/file type=string flags=config value-size=256 model=1
node veltrin-config/system/services/web-management/traceoptions/size type=uint flags=config value-size=4 model=1
node veltrin-config/system/services/web-management/traceoptions/files type=uint flags=config value-size=4 model=1
node veltrin-config/system/services/web-management/traceoptions/flag type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/services/web-management/traceoptions/flag/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/system/services/web-management/http type=object model=2 flags=config
node veltrin-config/system/services/web-management/http/port type=ushort flags=config value-size=2 model=1
node veltrin-config/system/services/web-management/http/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/services/web-management/http/interface/value type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/system/services/web-management/https type=object model=2 flags=config
node veltrin-config/system/services/web-management/https/port type=ushort flags=config value-size=2 model=1
node veltrin-config/system/services/web-management/https/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/services/web-management/https/interface/value type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/system/services/web-management/https/local-certificate type=string flags=config value-size=256 model=1
node veltrin-config/system/services/web-management/https/pki-local-certificate type=string flags=config value-size=256 model=1
node veltrin-config/system/services/web-management/https/system-generated-certificate type=toggle flags=config value-size=1 model=1
node veltrin-config/system/services/web-management/session type=object model=2 flags=config
node veltrin-config/system/services/web-management/session/session-limit type=uint flags=config value-size=4 model=1
node veltrin-config/system/services/web-management/session/idle-timeout type=uint flags=config value-size=4 model=1
node veltrin-config/system/services/web-management/limits type=object model=2 flags=config
node veltrin-config/system/services/web-management/limits/jail-directory type=string flags=config value-size=1024 model=1
node veltrin-config/system/services/web-management/limits/debug-level type=uint flags=config value-size=4 model=1
node veltrin-config/system/services/web-management/limits/keep-alive-timeout type=uint flags=config value-size=4 model=1
node veltrin-config/system/services/web-management/limits/no-appweb type=toggle flags=config value-size=1 model=1
node veltrin-config/system/services/web-management/control type=object model=2 flags=config
node veltrin-config/system/services/web-management/control/max-threads type=uint flags=config value-size=4 model=1
node veltrin-config/system/orben type=object model=2 flags=config notify=2,3
node veltrin-config/system/orben/traceoptions type=object model=2 flags=config
node veltrin-config/system/orben/traceoptions/file type=string flags=config value-size=256 model=1
node veltrin-config/system/orben/traceoptions/size type=uint flags=config value-size=4 model=1
node veltrin-config/system/orben/traceoptions/files type=uint flags=config value-size=4 model=1
node veltrin-config/system/orben/traceoptions/flag type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/orben/traceoptions/flag/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/system/orben/rfc-compliant type=toggle flags=config value-size=1 model=1
node veltrin-config/system/orben/uri-postfix type=string flags=config value-size=4096 model=1
node veltrin-config/system/orben/ca-certificate-file type=string flags=config value-size=4096 model=1
node veltrin-config/system/orben/server type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/orben/server/url type=string flags=config,identmatch,identifier,nokeyword value-size=1024 model=1
node veltrin-config/system/commit type=object model=2 flags=config
node veltrin-config/system/commit/factory-settings type=object model=2 flags=config notify=3
node veltrin-config/chassis type=object model=2 flags=config
node veltrin-config/chassis/auto-image-upgrade type=object model=2 flags=config notify=3
node veltrin-config/services type=object model=2 flags=config
node veltrin-config/services/captive-portal type=object model=2 flags=config notify=2
node veltrin-config/services/captive-portal/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/services/captive-portal/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/services/captive-portal/secure-authentication type=uint flags=config value-size=4 model=1
node veltrin-config/services/captive-portal/custom-options type=object model=2 flags=config
node veltrin-config/services/captive-portal/custom-options/header-logo type=string flags=config value-size=1024 model=1
node veltrin-config/services/captive-portal/custom-options/header-bgcolor type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/header-text-color type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/header-message type=string flags=config value-size=4096 model=1
node veltrin-config/services/captive-portal/custom-options/banner-message type=string flags=config value-size=4096 model=1
node veltrin-config/services/captive-portal/custom-options/form-header-message type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/form-header-bgcolor type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/form-header-text-color type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/form-submit-label type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/form-reset-label type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/footer-message type=string flags=config value-size=4096 model=1
node veltrin-config/services/captive-portal/custom-options/footer-bgcolor type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/footer-text-color type=string flags=config value-size=256 model=1
node veltrin-config/services/captive-portal/custom-options/post-authentication-url type=string flags=config value-size=256 model=1
node veltrin-config/interfaces type=object model=2 flags=config
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/unit type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/unit/name type=string flags=config,identmatch,identifier,nokeyword value-size=16 model=1
node veltrin-config/interfaces/interface/unit/family type=object model=2 flags=config
node veltrin-config/interfaces/interface/unit/family/inet type=object model=2 flags=config
node veltrin-config/interfaces/interface/unit/family/inet/address type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/unit/family/inet/address/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
)";

// Words are split on spaces and tabs. A '#' before the first word makes the rest of the line a
// comment; a later '#' is an ordinary character. A word that opens with '"' runs to the next
// unescaped quote, with \n and \t turned into newline and tab, so set host-name "a b\"c" gives the
// words set, host-name and a b"c. A blank line yields no words and true; only a quote left open
// returns false.
bool split_statement(std::string_view line, std::vector<std::string> *words) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      i++;
    if (i >= line.size() || (line[i] == '#' && words->empty()))
      break;
    std::string w;
    if (line[i] == '"') {
      bool closed = false;
      for (i++; i < line.size(); i++) {
        char c = line[i];
        // The closing quote ends the word even when a character follows it directly: "a"b gives
        // the words a and b.
        if (c == '"') {
          closed = true;
          i++;
          break;
        }
        // Any other escaped character is kept as is. A backslash that is the line's last character
        // has nothing to escape and is kept itself.
        if (c == '\\' && i + 1 < line.size()) {
          c = line[++i];
          c = c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
        w.push_back(c);
      }
      if (!closed)
        return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t')
        w.push_back(line[i++]);
    }
    words->push_back(std::move(w));
  }
  return true;
}

// SchemaBuilder reports a bad description by throwing, which turns into a -1 return with the text
// in error. Otherwise write_file's own result is returned.
int write_schema_file(const std::string &path, const char *description, std::string *error) {
  try {
    SchemaBuilder b(description);
    return b.write_file(path, error);
  } catch (const std::exception &e) {
    *error = e.what();
    return -1;
  }
}

namespace {

// Returns the first child with that name, or null. The children array ends at an entry with no
// name.
ddl_node_t *child_named(ddl_node_t *node, const std::string &name) {
  for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name; c++)
    if (name == ddl_node_name(c))
      return c;
  return nullptr;
}

// The schema is open for the lifetime of a Writer; the database file too
// until commit(). Every object the statements made is held until commit.
class Writer {
public:
  // The data file is removed first, so db_open2 always creates it and db_initialize runs on a
  // fresh file. A constructor that throws never runs the destructor, so the schema is closed here
  // by hand when the file cannot be made.
  Writer(const std::string &schema_path, const std::string &data_path) {
    if (ddl_schema_open(schema_path.c_str(), nullptr, 0) != 0)
      throw std::runtime_error("cannot open the schema " + schema_path);
    unlink(data_path.c_str());
    int created = 0;
    db_ = db_open2(data_path.c_str(), &created, nullptr, DBM_O_CREATE, 0);
    if (db_ == nullptr) {
      ddl_schema_close();
      throw std::runtime_error("cannot create " + data_path);
    }
    if (created)
      db_initialize(db_);
  }
  // db_ is still set only when commit() did not run, as when a statement throws. In that case the
  // references are released and the file is closed without a sync.
  ~Writer() {
    if (db_ != nullptr) {
      release();
      db_close(db_);
      ddl_schema_close();
    }
  }

  // The words after "set" are looked up one by one among the children of the node reached so far,
  // while o follows the matching database object. For set interfaces interface ge-0 unit 0 family
  // inet, each list takes the next word as its identifier. That statement ends on the inet object,
  // which is made but gets no attribute.
  void statement(const std::vector<std::string> &w) {
    if (w.empty())
      return;
    if (w[0] != "set")
      throw std::runtime_error("only \"set\" statements are known");
    ddl_node_t *node = dnp_find_root_config();
    void *o = db_root_get(db_);
    for (size_t i = 1; i < w.size(); i++) {
      ddl_node_t *c = child_named(node, w[i]);
      // A word with no child of its own name may be a negated toggle: no-x is accepted when x is a
      // toggle and the word ends the statement, and x is set from the text no-x. A child literally
      // named no-x, such as no-appweb under limits, is found by the plain lookup and never reaches
      // here.
      if (c == nullptr && w[i].compare(0, 3, "no-") == 0) {
        c = child_named(node, w[i].substr(3));
        if (c == nullptr || c->dn_type != TYPE_TOGGLE || i + 1 != w.size())
          throw std::runtime_error("no statement '" + w[i] + "'");
        set(o, c, w[i]);
        return;
      }
      if (c == nullptr)
        throw std::runtime_error("no statement '" + w[i] + "'");
      // A list takes one following word for each identifier-matching child, up to dn_nidents, and
      // puts it at that child's dn_aid index. The pointers refer to strings in w, which outlives
      // the make call.
      if (c->dn_flags & DNF_LIST) {
        std::vector<const char *> idents(16, nullptr);
        int n = 0;
        for (ddl_node_t *k = ddl_node_children(c); k && k->dn_name && n < c->dn_nidents; k++) {
          if (!(k->dn_flags & DNF_IDENTMATCH))
            continue;
          // i has already moved past the word that needed the identifier, so w[i - 1] is the last
          // word consumed.
          if (++i >= w.size())
            throw std::runtime_error(w[i - 1] + ": identifier missing");
          idents[size_t(k->dn_aid)] = w[i].c_str();
          n++;
        }
        o = make(o, c, idents.data());
      } else if (c->dn_model == MODEL_ATTRIB) {
        if (c->dn_type == TYPE_TOGGLE) {
          if (i + 1 != w.size())
            throw std::runtime_error(w[i] + " takes no value");
          set(o, c, w[i]);
        } else {
          if (i + 2 != w.size())
            throw std::runtime_error(w[i] + " takes one value");
          set(o, c, w[i + 1]);
        }
        return;
      } else {
        // node moves on to the child, so the next word is sought among its children.
        o = make(o, c, nullptr);
      }
      node = c;
    }
  }

  // Records the commit and closes the file and the schema.
  void commit(uint32_t sequence) {
    // References are dropped before the headers are written and the file synced. The qkernel word
    // is written only when the schema knows that package.
    release();
    int pkg = package_name_to_index("qkernel");
    if (pkg >= 0)
      static_cast<dbm_engine_header_t *>(db_)->eh_pkg_seq[pkg] = DDL_PACKAGE_QKERNEL_SEQUENCE;
    db_header_t *h = db_header(db_);
    // portiqd and orben, indexes 2 and 3, share notify byte 0, which ends up with bits 0x04 and
    // 0x08 set.
    for (const char *d : {"portiqd", "orben"}) {
      uint8_t i = dbs_daemon_name_to_index(d);
      h->dh_daemon_seq[i] = sequence;
      h->dh_notify[i / 8] |= uint8_t(1u << (i % 8));
    }
    // Committed: nothing is left uncommitted (the gatekeeper reports the
    // flag of the candidate database to the web pages).
    dmf_clear_changed_lr(db_, nullptr);
    // The sync result is checked only after the file and the schema are closed, so a failed sync
    // still leaves nothing open. db_ is null, so the destructor then does nothing.
    int rc = db_sync(db_);
    db_close(db_);
    db_ = nullptr;
    ddl_schema_close();
    if (rc != 0)
      throw std::runtime_error("cannot sync the configuration file");
  }

private:
  void *make(void *parent, ddl_node_t *node, const char *const *idents) {
    // The flags start at 0x1 on every call, the same as the committer's default.
    uint32_t flags = 0x1;
    void *o = db_object_make(db_, parent, node, idents, nullptr, nullptr, &flags, 0);
    if (o == nullptr)
      throw std::runtime_error(std::string("cannot make ") + ddl_node_name(node));
    held_.push_back(o);
    return o;
  }
  void set(void *o, ddl_node_t *node, const std::string &text) {
    // What the store reports during the set is captured into the exception text, and capture ends
    // before the throw. The set flags here are always 0.
    tavs_capture_begin();
    bool ok = db_attr_set(db_, o, node, text.c_str(), nullptr, 0, 0) == 0;
    std::string why = tavs_capture_text();
    tavs_capture_end();
    if (!ok)
      throw std::runtime_error(std::string("cannot set ") + ddl_node_name(node) + ": " + why);
  }
  void release() {
    // Released newest first, so children go before the objects they were made under.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
      db_clear_ref(db_, *it, 1);
    held_.clear();
  }

  void *db_ = nullptr;
  std::vector<void *> held_;
};

} // namespace

// Lines are cut at '\n'. Text that ends in a newline gives a final empty line, which yields no
// words.
int write_config_file(const std::string &schema_path, const std::string &data_path,
                      std::string_view statements, uint32_t sequence, std::string *error) {
  std::string tmp = data_path + ".writing";
  size_t line_no = 0;
  // The Writer is destroyed during unwinding, before the handler runs, so the temporary file is
  // closed before it is unlinked.
  try {
    Writer w(schema_path, tmp);
    std::vector<std::string> words;
    size_t from = 0;
    while (from <= statements.size()) {
      size_t nl = statements.find('\n', from);
      std::string_view line =
          statements.substr(from, nl == std::string_view::npos ? nl : nl - from);
      line_no++;
      if (!split_statement(line, &words))
        throw std::runtime_error("unclosed quote");
      w.statement(words);
      if (nl == std::string_view::npos)
        break;
      from = nl + 1;
    }
    line_no = 0;
    w.commit(sequence);
  } catch (const std::exception &e) {
    unlink(tmp.c_str());
    if (line_no != 0)
      *error = "line " + std::to_string(line_no) + ": " + e.what();
    else
      *error = e.what();
    return -1;
  }
  // Renaming the sibling over data_path replaces it in one step, so a reader sees either the old
  // file or the complete new one. A failed rename leaves the target as it was and removes the
  // temporary file.
  if (rename(tmp.c_str(), data_path.c_str()) != 0) {
    *error = "rename to " + data_path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// Returns 0 when the data file is unreadable, the schema does not open, or the file cannot be
// opened read-only, so 0 cannot be told apart from a stored sequence of 0. The schema is opened
// only after the access check passes, and it is closed on every path that opened it.
uint32_t config_file_sequence(const std::string &schema_path, const std::string &data_path,
                              const char *daemon) {
  if (access(data_path.c_str(), R_OK) != 0 || ddl_schema_open(schema_path.c_str(), nullptr, 0) != 0)
    return 0;
  uint32_t seq = 0;
  if (void *db = db_open2(data_path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0)) {
    seq = db_header(db)->dh_daemon_seq[dbs_daemon_name_to_index(daemon)];
    db_close(db);
  }
  ddl_schema_close();
  return seq;
}

} // namespace tavix::testing
