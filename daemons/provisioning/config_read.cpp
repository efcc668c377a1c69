// Configuration reading: trace options, the RFC toggle, the URI postfix, the
// certificate-authority file, the server list and whether auto image upgrade
// is configured. Runs in the main thread only; a normal read ends by posting
// ORBEND_EV_GOT_URL.
#include <cstdio>
#include <cstring>
#include <string>

#include "ddl_access.h"
#include "orbend_server_list.h"
#include "orbend_sm.h"

namespace tavix::orben {

namespace {

constexpr const char *kDaemon = "orben";
constexpr int kEventError = 3;

// Each path is a null-terminated list of names, the nullptr marking its end for the lookups that
// take it.
const char *const kOrben[] = {"system", "orben", nullptr};
const char *const kFactorySettings[] = {"system", "commit", "factory-settings", nullptr};
const char *const kAutoImageUpgrade[] = {"chassis", "auto-image-upgrade", nullptr};

// The change sequence handed to every open, process-wide.
uint32_t orbend_config_sequence = 0;

// A held configuration object, released at the end of its scope.
using Obj = tavix::varnel::ConfigObject;

// A text statement into a 1024-byte field: the value, or the default when
// absent, at most 1023 characters.
std::string read_text(void *o, const char *name, const char *dflt) {
  char buf[ORBEND_TEXT_LEN] = "";
  // The getter refuses a longer value whole: read wide, then cut.
  char wide[8192];
  // The default stands unless the object exists and the getter returns nonzero, so a null object
  // or a missing or refused statement both yield the default.
  const char *value = dflt;
  if (o != nullptr && dax_get_stringr_by_name(o, name, wide, sizeof wide) != 0)
    value = wide;
  // Defaults are cut the same way; for example, a 3000-character value keeps its first 1023
  // characters and gets a terminator at index 1023.
  size_t n = strnlen(value, sizeof buf - 1);
  std::memcpy(buf, value, n);
  buf[n] = '\0';
  return buf;
}

void orbend_config_read_traceoptions_failed() {
  logging_event(kEventError, "ORBEND_TRACEOPTIONS_FLAG_FAILED", nullptr,
                "ORBEND_TRACEOPTIONS_FLAG_FAILED: %s: traceflag configuration failed",
                "orbend_config_read");
}

// Removes every top-level entry with its subtree. Caller holds mutex.
void orbend_cleanup_server_stailq_lists(orbend_t *o) TAVIX_REQUIRES(o->mutex) {
  // The head moves past each entry before it is freed, so the list never points at freed memory.
  while (orbend_server_entry_t *e = o->server_list.sl_first) {
    o->server_list.sl_first = e->next;
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: List Deleted:%s", "orbend_cleanup_server_stailq_lists",
                 e->url);
    orbend_free_server_entry(e);
  }
  // Reinitialising leaves the list empty and ready for the appends that follow.
  orbend_list_init(&o->server_list);
}

// Rebuilds the server list from the "server" container of settings, in its order, then looks for
// the remembered current server in the new list.
void orbend_parse_server_url_list(orbend_t *o, void *settings) {
  ORBEND_ENTER();
  char url[ORBEND_TEXT_LEN], parent[ORBEND_TEXT_LEN];
  long port = 0;
  bool remembered = false;
  {
    tavix::base::LockGuard guard(o->mutex);
    // An empty curr_url means there is no current server: nothing is remembered and
    // curr_server_gone keeps its value.
    if (o->curr_url[0] != '\0') {
      // The current server is copied under the same lock as the cleanup, so the copy matches the
      // list being discarded.
      std::memcpy(url, o->curr_url, sizeof url);
      std::memcpy(parent, o->curr_parent_url, sizeof parent);
      port = o->curr_port;
      remembered = true;
    }
    orbend_cleanup_server_stailq_lists(o);
  }

  Obj server;
  // With null settings or no "server" object, the list stays empty.
  if (settings != nullptr && dax_get_object_by_name(settings, "server", server.slot(), 0) != 0 &&
      server.get() != nullptr) {
    for (void *e = nullptr; dax_visit_container(server.get(), &e);) {
      char value[ORBEND_TEXT_LEN] = "";
      varnel_extract_value(e, value, sizeof value);
      // The last byte is forced to a terminator in case the extraction fills the whole buffer.
      value[sizeof value - 1] = '\0';
      {
        // The lock is held for one append at a time, not across the whole visit.
        tavix::base::LockGuard guard(o->mutex);
        orbend_server_entry_t *entry =
            orbend_allocate_server_entry(value, sizeof value, ORBEND_ENTRY_SERVER, nullptr);
        orbend_list_append(&o->server_list, entry);
      }
      orbend_trace(ORBEND_TRACE_CONFIG, "%s: URLADDR: %s", "orbend_config_read", value);
    }
  }

  if (remembered) {
    // Search and reinstate in one locked region, so a concurrent change of
    // the tree cannot free the entry in between.
    tavix::base::LockGuard guard(o->mutex);
    orbend_server_entry_t *found = nullptr;
    // A nonzero r means an entry with the same url, port and parent was found.
    int r = orbend_find_server_entry_in_list(&o->server_list, url, port, parent, &found);
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: FOUND:%d", "orbend_config_read", r);
    // curr_server_gone becomes 1 only when the remembered server is missing from the new list.
    o->curr_server_gone.store(r ? 0 : 1);
    if (r)
      orbend_copy_to_current_entry(o, found);
  }
  ORBEND_EXIT();
}

void orbend_aiu_config_read(orbend_t *o) {
  ORBEND_ENTER();
  Obj factory, aiu;
  // Factory settings alone count as enabled; auto-image-upgrade is looked up only when they are
  // absent.
  bool found = dax_get_object_by_path(nullptr, kFactorySettings, factory.slot(), 0) != 0 &&
               factory.get() != nullptr;
  if (!found)
    found = dax_get_object_by_path(nullptr, kAutoImageUpgrade, aiu.slot(), 0) != 0 &&
            aiu.get() != nullptr;
  o->aiu_enabled.store(found ? 1 : 0);
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: AIU %s enabled", "orbend_aiu_config_read",
               found ? "" : "NOT");
  ORBEND_EXIT();
}

void orbend_post_process_config(orbend_t *o) {
  ORBEND_ENTER();
  // A serial number must be set before the state machine is told a URL is available.
  if (o->serial_num[0] == '\0')
    orbend_assert_failed("orbend_post_process_config", "FALSE");
  orbend_sm_post_event(ORBEND_EV_GOT_URL, nullptr, 0);
  ORBEND_EXIT();
}

} // namespace

// A nonzero check opens the database and reads trace options only, then closes it without reading
// settings or posting an event.
void orbend_config_read(int check) {
  const char *fn = "orbend_config_read";
  ORBEND_ENTER();
  orbend_t *o = orbend_init();
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: \nPKG:%s Sq:%d (%d,%d)", fn, DDL_PACKAGE_QKERNEL,
               static_cast<int>(DDL_PACKAGE_QKERNEL_SEQUENCE), check, 0);
  // A non-null return counts as a failure to open; nothing is closed and no event is posted.
  if (dax_open_db(nullptr, kDaemon, DDL_PACKAGE_QKERNEL, DDL_PACKAGE_QKERNEL_SEQUENCE, check) !=
      nullptr) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: Unable to open config ", fn);
    return;
  }
  orbend_config_sequence = dax_check_sequence(orbend_config_sequence);

  // A status of 0 counts as failure: the database is closed and no event is posted.
  int status = daemon_trace_read_config(nullptr, kOrben, &orbend_trace_ctx);
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: Trace config flags %d read status %d \n", fn,
               static_cast<int>(orbend_trace_ctx.dtc_flags), status);
  if (status == 0) {
    orbend_config_read_traceoptions_failed();
    dax_close_db();
    return;
  }
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: \nPKG:%s Sq:%d (%d,%d)", fn, DDL_PACKAGE_QKERNEL,
               static_cast<int>(DDL_PACKAGE_QKERNEL_SEQUENCE), check, 0);
  if (check) {
    dax_close_db();
    return;
  }

  {
    Obj settings;
    *settings.slot() = varnel_object_find_by_name(nullptr, kOrben, 0, nullptr, 0);
    void *s = settings.get();

    ddl_toggle_t rfc = 0;
    // rfc_compliant is cleared when the toggle is absent or unreadable.
    if (s != nullptr && dax_get_toggle_by_name(s, "rfc-compliant", &rfc) != 0) {
      orbend_trace(ORBEND_TRACE_CONFIG, "%s: Configuration before branch setting:%d", fn,
                   static_cast<int>(rfc));
      o->rfc_compliant.store(rfc != 0 ? 1 : 0);
    } else {
      o->rfc_compliant.store(0);
    }
    std::string postfix = read_text(s, "uri-postfix", ORBEND_DEFAULT_URI_POSTFIX);
    std::string ca_file = read_text(s, "ca-certificate-file", ORBEND_DEFAULT_CA_CERT_FILE);
    {
      // Both texts are stored under one lock, so readers see a matching pair.
      tavix::base::LockGuard guard(o->mutex);
      orbend_copy_text(o->uri_postfix, postfix, sizeof o->uri_postfix);
      orbend_copy_text(o->ca_cert_file, ca_file, sizeof o->ca_cert_file);
    }
    // The mutex is not held here, because the parser takes it itself.
    orbend_parse_server_url_list(o, s);
    orbend_aiu_config_read(o);
  }
  // The database is closed before the event is posted, and only this path posts it.
  dax_close_db();
  orbend_post_process_config(o);
  ORBEND_EXIT();
}

} // namespace tavix::orben
