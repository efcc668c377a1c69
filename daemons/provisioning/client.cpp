// The provisioning server client: the bootstrap request, the transfer set-up
// every exchange of the daemon shares (TLS material, credentials, the stall
// and terminate watch), the in-memory receive buffer, and the parser that
// turns an answer into redirect information or onboarding data.
//
// All of it runs on the state-machine thread. The server tree is shared with
// the main thread, which rebuilds it on SIGHUP: the answering entry is looked
// up and edited in one region under the daemon object's mutex, so a rebuild
// can never free it between the two. The onboarding texts and ca_temp_file
// belong to the state-machine thread alone.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include <arpa/nameser.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <resolv.h>

#include "orbend_apply.h"
#include "orbend_client.h"
#include "orbend_platform.h"
#include "orbend_server_list.h"
#include "sysroot.h"
#include <tavix/base/time_seam.h>

namespace tavix::orben {

#ifndef ORBEND_REDIRECT_SERVICE_HOST
// The build may override this host. When a bootstrap URL contains it anywhere,
// orbend_contact_orbsrv sends the serial number with an empty password instead of the activation
// code.
#define ORBEND_REDIRECT_SERVICE_HOST "ztp-redirect.tavix.net"
#endif

namespace {

// Applied as CURLOPT_CONNECTTIMEOUT, so it bounds only the connection phase and not the whole
// exchange.
constexpr long kConnectTimeoutSeconds = 10;
// Host-name verification: the name must match the certificate.
constexpr long kVerifyHostStrict = 2;
// The 120th sample in a row without new bytes aborts a transfer.
constexpr int32_t kStallLimit = 118;
// Unscaled spacing between stall samples. At a time scale of 1, the 120 samples of kStallLimit
// amount to about 60 s without a byte in either direction.
constexpr double kSampleSeconds = 0.5;
// Redirections one exchange follows before it fails.
constexpr long kMaxRedirects = 10;
// Bounds of a bootstrap request or a notification, in time-seam seconds.
constexpr double kExchangeDeadlineSeconds = 300;
// Base64 characters a line in the trust-anchor file.
constexpr size_t kPemLineChars = 64;
// The boundaries that write_trust_anchor wraps around the server-supplied base64 anchor text.
constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
// Severity passed to logging_event for buffer-allocation and curl_easy_perform failures.
constexpr int kEventError = 3;

// The watch of the transfer this thread is running (one at a time).
thread_local orbend_xfer_watch_t xfer_watch;

// Compares prefix.size() bytes. A shorter s fails at its terminator, so it never reads past the
// end of s.
bool starts_with(const char *s, std::string_view prefix) {
  return std::strncmp(s, prefix.data(), prefix.size()) == 0;
}

// Checks for null, so callers can pass a next/children pointer directly. Text and comment nodes
// never match, even if their name happens to be equal.
bool name_is(const xmlNode *n, const char *name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE &&
         xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Starts at n itself and skips text nodes such as indentation whitespace. Callers step on with
// first_element(g->next).
xmlNode *first_element(xmlNode *n) {
  for (; n != nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE)
      return n;
  return nullptr;
}

// The string value of the element's child list, owned (xmlFree), or NULL.
char *node_text(xmlDoc *doc, xmlNode *n) {
  return reinterpret_cast<char *>(xmlNodeListGetString(doc, n->children, 1));
}

// The old value is released with xmlFree, so every field handled here must hold a libxml-allocated
// string or null.
void replace_text(char **field, char *value) {
  if (*field != nullptr)
    xmlFree(*field);
  *field = value;
}

// Keeps a null field from reaching a %s conversion in the trace calls.
const char *or_null(const char *s) {
  return s != nullptr ? s : "(null)";
}

// The sysroot-mapped directory is used as a plain prefix: names are appended to it without
// inserting a separator.
std::string persistent_dir() {
  return tavix::sysroot_path(orbend_get_platform_data()->persistent_dir);
}

// Progress callback of the bootstrap and notification transfers.
int watch_progress(void *handle, curl_off_t, curl_off_t dl_now, curl_off_t, curl_off_t ul_now) {
  // Traces use the watch's own name rather than this callback's name.
  const char *fn = "orbend_xfer_watch";
  // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK. Termination
  // is checked before any sampling, so it works even before the first sample is due.
  if (orbend_is_terminating()) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Got SIGTERM, aborting the transfer", fn);
    return 1;
  }
  double t = 0;
  // Total time since the transfer started, in seconds. Both the stall rule and the bounds are
  // measured against it.
  curl_easy_getinfo(static_cast<CURL *>(handle), CURLINFO_TOTAL_TIME, &t);
  orbend_xfer_watch_t &w = xfer_watch;
  // Download and upload counts are summed, so progress in either direction counts as activity. A
  // -1 (no sample due yet) falls through to the bounds check just like 0.
  int r = orbend_xfer_sample(t, static_cast<double>(dl_now + ul_now), &w.xw_time, &w.xw_now,
                             &w.xw_same);
  if (r == 1) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: no data for %d samples, aborting the transfer", fn,
                 w.xw_same);
    return 1;
  }
  // Silence is the stall rule's (above); slowness and length are these.
  return orbend_xfer_bounds(t, static_cast<double>(dl_now + ul_now), &w, kExchangeDeadlineSeconds);
}

// Writes the trust anchor as a PEM file (64 characters a line, an empty line
// after the opening boundary, no final newline) under a fresh mkstemp name in
// the persistent directory, and records the name in ca_temp_file.
bool write_trust_anchor(orbend_t *o, const std::string &anchor) {
  // The trace name is that of the set-up function, which is the only caller.
  const char *fn = "orbend_setup_curl_options";
  // Any earlier anchor file is deleted first, so at most one exists and ca_temp_file names it.
  orbend_remove_ca_temp_file();
  std::string name = persistent_dir();
  name.append("orbendXXXXXX");
  // mkstemp replaces the trailing XXXXXX in place, which is why the writable buffer of name is
  // passed. The final name is the one recorded below.
  int fd = mkstemp(name.data());
  if (fd < 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot make the trust-anchor file %s: %s", fn,
                 name.c_str(), std::strerror(errno));
    return false;
  }
  // If fdopen fails, the descriptor is still open and the empty file exists, so both are undone
  // here.
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    unlink(name.c_str());
    return false;
  }
  std::string pem(kPemBegin);
  pem.push_back('\n');
  // Worked case: a 130-character anchor gives the boundary, an empty line, then lines of 64, 64
  // and 2 characters. The newline at i=0 is what produces the empty line.
  for (size_t i = 0; i < anchor.size(); ++i) {
    if (i % kPemLineChars == 0)
      pem.push_back('\n');
    pem.push_back(anchor[i]);
  }
  pem.push_back('\n');
  pem.append(kPemEnd);
  // All three calls always run, so the FILE is closed even after a short write. ok stays false if
  // any of them failed.
  bool ok = std::fwrite(pem.data(), 1, pem.size(), f) == pem.size();
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot write the trust-anchor file %s: %s", fn,
                 name.c_str(), std::strerror(errno));
    unlink(name.c_str());
    return false;
  }
  // If the copy fails, the file is removed and ca_temp_file stays null, because
  // orbend_remove_ca_temp_file already cleared it.
  o->ca_temp_file = strdup(name.c_str());
  if (o->ca_temp_file == nullptr) {
    unlink(name.c_str());
    return false;
  }
  return true;
}

// Only ca_file vouches for the peer: the library's default certificate
// directory and bundle (the whole system store) stay off.
void set_verify(CURL *h, const char *ca_file) {
  // Passing null to CURLOPT_CAPATH turns the default directory off. The file named here becomes
  // the only anchor source.
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, kVerifyHostStrict);
}

// ---- answer parsing --------------------------------------------------------

// Records the redirect under the answering entry; lookup and edit under one
// hold of the mutex.
void record_redirect(const char *url, xmlDoc *doc, xmlNode *root) {
  // Traces use the name of the public parser entry point.
  const char *fn = "orbend_parse_update_rd_entry";
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  orbend_server_entry_t *e = nullptr;
  // An entry is matched on the answering URL together with the current port and parent URL. The
  // same address reached under another parent or port is a different entry.
  orbend_find_server_entry_in_list(&o->server_list, url, o->curr_port, o->curr_parent_url, &e);
  if (e == nullptr) {
    orbend_trace(ORBEND_TRACE_SM, "%s: answering server %s is no longer listed", fn, url);
    return;
  }
  orbend_trace(ORBEND_TRACE_SM, "%s: Entry:%s", fn, e->url);
  // Children from an earlier redirect answer are discarded, so a repeated answer replaces the
  // child list instead of adding to it.
  orbend_delete_server_list(&e->children);
  e->kind = ORBEND_ENTRY_REDIRECT;
  xmlNode *info = nullptr;
  // Only direct children of the root are searched, and the first redirect-information element
  // wins. If none is there, the entry becomes a redirect with no children.
  for (xmlNode *n = root->children; n != nullptr && info == nullptr; n = n->next)
    if (name_is(n, "redirect-information"))
      info = n;
  for (xmlNode *bs = info != nullptr ? info->children : nullptr; bs != nullptr; bs = bs->next) {
    if (!name_is(bs, "bootstrap-server"))
      continue;
    // Each child starts with an empty address, port 0 and this entry as its parent. Fields missing
    // from the XML keep these values.
    orbend_server_entry_t *child = orbend_allocate_server_entry("", 0, ORBEND_ENTRY_SERVER, e);
    for (xmlNode *f = bs->children; f != nullptr; f = f->next) {
      if (f->type != XML_ELEMENT_NODE)
        continue;
      char *text = node_text(doc, f);
      if (name_is(f, "address")) {
        // The address is truncated to fit url. A missing text gives an empty address.
        orbend_copy_text(child->url, text != nullptr ? text : "", sizeof child->url);
      } else if (name_is(f, "port")) {
        const char *s = text != nullptr ? text : "";
        char *end = nullptr;
        errno = 0;
        // Worked case: "8443" gives 8443. "84x3", "", "-1" and "70000" all become 0. Port 0 later
        // means no CURLOPT_PORT, so the URL's own or default port is used.
        long port = std::strtol(s, &end, 10);
        if (end == s || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
          orbend_trace(ORBEND_TRACE_SERVER, "%s: port '%s' is not a port number, using the default",
                       fn, s);
          port = 0;
        }
        child->port = port;
      } else if (name_is(f, "trust-anchor")) {
        // The anchor is duplicated with strdup, so it is owned through free rather than xmlFree. A
        // second trust-anchor element replaces the first.
        std::free(child->cert);
        child->cert = text != nullptr ? strdup(text) : nullptr;
      }
      // Each field's text is freed right after use. None of it outlives the parsed document.
      if (text != nullptr)
        xmlFree(text);
    }
    // A server named by redirect information is reached over HTTPS alone:
    // its answer may carry a script the device runs.
    if (starts_with(child->url, kHttp)) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: refused plain-HTTP address %s", fn, child->url);
      orbend_free_server_entry(child);
      continue;
    }
    // A child with an empty or scheme-less address is still listed. Set-up contacts a scheme-less
    // address over HTTPS.
    orbend_list_append(&e->children, child);
    if (child->url[0] == '\0')
      orbend_trace(ORBEND_TRACE_SERVER, "%s: bootstrap-server without an address", fn);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Inserted Addrss:%s to list", fn, child->url);
  }
}

// Onboarding data: metadata, configuration entries, scripts.
int read_onboarding(xmlDoc *doc, xmlNode *root) {
  const char *fn = "orbend_parse_XML_buffer";
  orbend_t *o = orbend_init();
  orbend_server_resp_t *r = &o->onboarding;
  // Metadata is gathered from the whole tree into the daemon's onboarding record before any check.
  // Fields left over from an earlier answer stay unless cleanup ran in between.
  orbend_get_meta_data(root, doc);
  // An image name without any digest makes the answer unusable. Either md5 or sha1 alone is
  // enough.
  if (r->image_name != nullptr && r->md5 == nullptr && r->sha1 == nullptr) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: ORBSRV resposnse does not contain md5/sha1 details.",
                 fn);
    return ORBEND_RESULT_UNUSABLE;
  }
  // Traces in the configuration part use the subtree reader's name.
  const char *cfn = "orbend_get_configXML_subtree";
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Parse configuration", cfn);
  // The loop starts at what orbend_find_configuration_node returns and uses only the first config
  // element among those siblings (see the break below).
  for (xmlNode *n = orbend_find_configuration_node(root); n != nullptr; n = n->next) {
    if (!name_is(n, "config"))
      continue;
    // An empty config element makes the whole answer unusable, not merely configuration-less.
    xmlNode *c = first_element(n->children);
    if (c == nullptr) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s:  No config present !!", cfn);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to getconfig successfully", fn);
      return ORBEND_RESULT_UNUSABLE;
    }
    // A nested configuration element is extracted as a whole. Otherwise each element child of c
    // becomes its own entry, and that child's first element child is what gets serialized.
    if (name_is(c, "configuration")) {
      if (orbend_extract_config(c, doc, nullptr) != 0) {
        orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to getconfig successfully", fn);
        return ORBEND_RESULT_UNUSABLE;
      }
    } else {
      for (xmlNode *g = first_element(c->children); g != nullptr; g = first_element(g->next)) {
        if (orbend_extract_config(g, doc, first_element(g->children)) != 0) {
          orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to getconfig successfully", fn);
          return ORBEND_RESULT_UNUSABLE;
        }
      }
    }
    break;
  }
  // The script names are appended directly to the platform's persistent_dir, with no sysroot
  // mapping and no separator.
  std::string dir = orbend_get_platform_data()->persistent_dir;
  std::string pre = dir + "orbend_user_pre_config_script";
  std::string post = dir + "orbend_user_post_config_script";
  // The pre-script is decoded before the post-script. A failure of either one rejects the answer
  // even though configuration entries were already appended.
  if (orbend_server_resp_script_decode(r->pre_script, pre.c_str()) != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to decode - pre-script!", fn);
    return ORBEND_RESULT_UNUSABLE;
  }
  if (orbend_server_resp_script_decode(r->post_script, post.c_str()) != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to decode - post-script!", fn);
    return ORBEND_RESULT_UNUSABLE;
  }
  return ORBEND_RESULT_ONBOARDING;
}

} // namespace

// ---- receive buffer ----------------------------------------------------------

int orbend_resp_buf_init(orbend_resp_buf_t *buf) {
  // An empty buffer is one zero byte with rb_len 1. rb_len always counts the terminator, so the
  // content length is rb_len - 1, as orbend_contact_orbsrv passes to the parser.
  buf->rb_data = static_cast<char *>(std::calloc(1, 1));
  buf->rb_len = buf->rb_data != nullptr ? 1 : 0;
  return buf->rb_data != nullptr ? 0 : -1;
}

// The pointer and length are reset, so freeing an already freed buffer is a no-op.
void orbend_resp_buf_free(orbend_resp_buf_t *buf) {
  std::free(buf->rb_data);
  buf->rb_data = nullptr;
  buf->rb_len = 0;
}

// Serves both headers and body: libcurl passes header data to the write function when no header
// function is set. The sink decides which buffer grows.
size_t orbend_curl_write_cb(void *data, size_t size, size_t nmemb, void *sink) {
  auto *b = static_cast<orbend_resp_buf_t *>(sink);
  // If size*nmemb overflows, the product is forced to SIZE_MAX so that the cap check below rejects
  // it.
  size_t n = size * nmemb;
  if (nmemb != 0 && n / nmemb != size)
    n = SIZE_MAX;
  char *grown = nullptr;
  // The cap keeps the 32-bit length (and the +1 of the terminator) from
  // wrapping; past it the buffer "cannot grow".
  if (b->rb_data != nullptr && b->rb_len >= 1 && n <= ORBEND_RESP_BUF_MAX - b->rb_len)
    grown = static_cast<char *>(std::realloc(b->rb_data, size_t{b->rb_len} + n + 1));
  if (grown == nullptr) {
    // Returning 0 instead of n makes libcurl fail the transfer with a write error. The logged size
    // is clamped so it fits %d.
    logging_event(kEventError, "ORBEND_BUFF_ALLOCATE_ERR", nullptr,
                  "ORBEND_BUFF_ALLOCATE_ERR: failed to allocate %d bytes for buffer",
                  n >= INT_MAX ? INT_MAX : static_cast<int>(n + 1));
    return 0;
  }
  b->rb_data = grown;
  // New data overwrites the old terminator at rb_len - 1, which keeps the content contiguous.
  std::memcpy(grown + b->rb_len - 1, data, n);
  b->rb_len += static_cast<uint32_t>(n);
  grown[b->rb_len - 1] = '\0';
  grown[b->rb_len] = '\0';
  return n;
}

// ---- stall rule ----------------------------------------------------------------

double orbend_sample_spacing(void) {
  // Sample spacing follows the time seam's scale, so a scaled clock shortens or lengthens the
  // stall window in the same proportion.
  return kSampleSeconds * tavix::base::time_scale();
}

int orbend_xfer_sample(double t, double now, double *last_time, double *last_now,
                       int32_t *same_count) {
  double spacing = orbend_sample_spacing();
  double gap = t - *last_time;
  // A gap shorter than one spacing (or a NaN) takes no sample and leaves all state unchanged.
  if (!(gap >= spacing))
    return -1;
  int abort = 0;
  if (now == *last_now) {
    // A late sample stands for every sample period it covers.
    double periods = std::floor(gap / spacing);
    // Worked case: spacing 0.5 and gap 3.2 give periods 6, so k is 6. With same_count at 115, the
    // test 115+6-1 = 120 > 118 aborts. The cap at 120 is already enough to trip the test from any
    // count.
    int32_t k = periods >= kStallLimit + 2 ? kStallLimit + 2 : static_cast<int32_t>(periods);
    // Guards against floor rounding the quotient below 1 when gap is only just at the spacing.
    if (k < 1)
      k = 1;
    // The count saturates at INT32_MAX instead of wrapping when many late samples accumulate.
    abort = *same_count + k - 1 > kStallLimit ? 1 : 0;
    *same_count = *same_count > INT32_MAX - k ? INT32_MAX : *same_count + k;
  } else {
    *same_count = 0;
  }
  *last_time = t;
  *last_now = now;
  return abort;
}

int orbend_xfer_bounds(double t, double now, orbend_xfer_watch_t *w, double deadline) {
  const char *fn = "orbend_xfer_bounds";
  double scale = tavix::base::time_scale();
  // Worked case: with a deadline of 300 and scale 1, any transfer still running 300 s after start
  // is aborted, however fast it is.
  if (t >= deadline * scale) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: transfer still running after %.0f s, aborting it", fn,
                 deadline);
    return 1;
  }
  // The windows start with the first byte: silence before it (and after the
  // last one) is the stall rule's.
  if (w->xw_win_started == 0) {
    // The first window opens at the first sample that has seen a byte. Its base is 0 bytes, so the
    // first window also counts the bytes before that sample.
    if (now > 0) {
      w->xw_win_started = 1;
      w->xw_win_time = t;
      w->xw_win_now = 0;
    }
    return 0;
  }
  // Until a full window has elapsed since the window start, there is no speed verdict.
  if (t - w->xw_win_time < ORBEND_LOW_SPEED_WINDOW * scale)
    return 0;
  // A window that added fewer than ORBEND_LOW_SPEED_BYTES aborts. Otherwise the next window is
  // measured from this sample's time and count.
  if (now - w->xw_win_now < ORBEND_LOW_SPEED_BYTES) {
    orbend_trace(ORBEND_TRACE_SERVER,
                 "%s: %.0f bytes in %d s, below the low-speed limit, aborting the transfer", fn,
                 now - w->xw_win_now, ORBEND_LOW_SPEED_WINDOW);
    return 1;
  }
  w->xw_win_time = t;
  w->xw_win_now = now;
  return 0;
}

// ---- transfer set-up ---------------------------------------------------------------

void orbend_remove_ca_temp_file(void) {
  // Only a non-empty name is unlinked, but the field is always freed and nulled. This makes the
  // call safe to repeat, as both the set-up and contact paths do.
  orbend_t *o = orbend_init();
  if (o->ca_temp_file != nullptr && o->ca_temp_file[0] != '\0')
    unlink(o->ca_temp_file);
  std::free(o->ca_temp_file);
  o->ca_temp_file = nullptr;
}

CURL *orbend_setup_curl_options(const char *cred, orbend_write_fn write_cb, void *header_sink,
                                void *body_sink, const char *url) {
  const char *fn = "orbend_setup_curl_options";
  orbend_t *o = orbend_init();
  // Every failure after this point must release the handle, as the anchor-file path below does.
  CURL *h = curl_easy_init();
  if (h == nullptr) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: failed to initialize curl obj", fn);
    return nullptr;
  }
  // Redirections are followed by libcurl itself, up to kMaxRedirects hops. The protocol lists
  // below restrict which schemes those hops may use.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // No default trust store, whatever the URL: a certificate is checked only
  // against the file set below.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);

  bool has_anchor;
  std::string anchor;
  long port;
  {
    // The anchor and port are copied while the mutex is held, so a SIGHUP rebuild on the main
    // thread cannot free them while this set-up still uses them.
    tavix::base::LockGuard guard(o->mutex);
    has_anchor = o->curr_cert != nullptr;
    anchor = has_anchor ? o->curr_cert : "";
    port = o->curr_port;
  }

  bool http = starts_with(url, kHttp);
  bool https = starts_with(url, kHttps);
  // Only the web schemes. An exchange that starts on HTTPS (a URL without a
  // scheme is contacted over HTTPS) never follows a redirection off it.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, http ? "http,https" : "https");
  if (has_anchor) {
    // The anchor becomes the only certificate the peer is checked against. If the file cannot be
    // written, the handle is released and no transfer happens.
    if (!write_trust_anchor(o, anchor)) {
      curl_easy_cleanup(h);
      return nullptr;
    }
    set_verify(h, o->ca_temp_file);
  } else {
    // A plain-HTTP server's exchange gets the configured file too: it is
    // what vouches for a redirection to HTTPS.
    char ca[ORBEND_TEXT_LEN];
    // The configured file name is mapped under the sysroot before use.
    orbend_get_ca_cert_file(ca, sizeof ca);
    std::string path = tavix::sysroot_path(ca);
    set_verify(h, path.c_str());
  }
  curl_easy_setopt(h, CURLOPT_USERPWD, cred);
  // One write callback serves both sinks. The header and body buffers are told apart only by the
  // pointer libcurl hands back.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, header_sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body_sink);
  if (!http && !https) {
    std::string full(kHttps);
    full.append(url);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: URL to connect is:%s", "orbend_get_complete_url_str",
                 full.c_str());
    curl_easy_setopt(h, CURLOPT_URL, full.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_URL, url);
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Current Port:%ld", fn, port);
  // Port 0, the value of an unparseable or missing port, leaves the scheme's or URL's own port in
  // effect.
  if (port != 0)
    curl_easy_setopt(h, CURLOPT_PORT, port);
  // The watch is thread-local and reset for each transfer, so samples and windows never carry over
  // between exchanges.
  xfer_watch = orbend_xfer_watch_t{};
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_progress);
  // The handle itself is the progress callback's userdata, which lets the callback query
  // CURLINFO_TOTAL_TIME.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, h);
  // Without this, libcurl never calls the progress function, and neither the stall rule nor the
  // bounds would run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  return h;
}

// ---- bootstrap contact -------------------------------------------------------------

void orbend_bootstrap_url(const char *url, char *out, size_t size) {
  // Builds url + "/" + postfix + serial. The postfix-and-serial tail is cut to ORBEND_TEXT_LEN - 1
  // characters, and the result is copied into at most min(size, ORBEND_TEXT_LEN) bytes.
  orbend_t *o = orbend_init();
  char postfix[ORBEND_TEXT_LEN];
  orbend_get_uri_postfix(postfix, sizeof postfix);
  std::string tail = postfix;
  tail.append(o->serial_num);
  if (tail.size() > ORBEND_TEXT_LEN - 1)
    tail.resize(ORBEND_TEXT_LEN - 1);
  std::string full = url;
  full.append("/").append(tail);
  orbend_copy_text(out, full, size < ORBEND_TEXT_LEN ? size : ORBEND_TEXT_LEN);
}

int orbend_contact_orbsrv(const char *url) {
  const char *fn = "orbend_contact_orbsrv";
  orbend_t *o = orbend_init();
  orbend_trace(ORBEND_TRACE_SERVER, "%s: serial no -%s-", fn, o->serial_num);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: tavix version -%s-", fn, o->image_version);

  char cred[ORBEND_CRED_LEN];
  // The host is matched anywhere in the URL, including its path.
  if (std::strstr(url, ORBEND_REDIRECT_SERVICE_HOST) != nullptr) {
    // Gives "serial:". The precision bounds the serial at 255 characters so the buffer is not
    // overrun.
    std::snprintf(cred, sizeof cred, "%.255s:", o->serial_num);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Redirect server:use NULL password", fn);
  } else {
    std::snprintf(cred, sizeof cred, "%.255s:%.33s", o->serial_num, o->act_code);
  }
  char request[ORBEND_TEXT_LEN];
  // The original url, not this request string, is what the parser later uses to find the answering
  // server entry.
  orbend_bootstrap_url(url, request, sizeof request);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Contacting url %s\n", fn, request);

  orbend_resp_buf_t header{}, body{};
  CURL *h = nullptr;
  // Set-up is attempted only if both buffers were allocated. Either failure takes the same cleanup
  // path below.
  if (orbend_resp_buf_init(&header) == 0 && orbend_resp_buf_init(&body) == 0)
    h = orbend_setup_curl_options(cred, orbend_curl_write_cb, &header, &body, request);
  if (h == nullptr) {
    // The credentials are wiped on every path, including this early return.
    explicit_bzero(cred, sizeof cred);
    orbend_send_status_msg(3, nullptr, "failed to initialize curl obj", ORBEND_MSG_TRACE);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: failed to initialize curl obj", fn);
    orbend_resp_buf_free(&header);
    orbend_resp_buf_free(&body);
    orbend_remove_ca_temp_file();
    return ORBEND_RESULT_NO_TRANSFER;
  }
  // Blocks until completion or until the progress callback aborts, whether on SIGTERM, a stall,
  // the deadline or low speed.
  CURLcode rc = curl_easy_perform(h);
  // The library keeps its own copy; ours held the activation code.
  explicit_bzero(cred, sizeof cred);
  int result;
  if (rc != CURLE_OK) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: curl_easy_perform() failed: %s\n", fn,
                 curl_easy_strerror(rc));
    logging_event(kEventError, "ORBEND_CULR_EASY_PERFORM_ERR", nullptr,
                  "ORBEND_CULR_EASY_PERFORM_ERR: curl_easy_perform() failed: %s\n",
                  curl_easy_strerror(rc));
    // A changed resolver configuration takes effect for the next attempt.
    if (rc == CURLE_COULDNT_RESOLVE_HOST)
      res_init();
    result = ORBEND_RESULT_NO_TRANSFER;
  } else {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: got resp_code %ld from ORBSRV", fn, code);
    // Answer texts stay in the daemon's own trace file.
    orbend_trace_file(ORBEND_TRACE_SERVER, "%s: header \n----len %d\n%s\n----", fn,
                      static_cast<int>(header.rb_len), header.rb_data);
    orbend_trace_file(ORBEND_TRACE_SERVER, "%s: body \n----len %d\n%s\n----", fn,
                      static_cast<int>(body.rb_len), body.rb_data);
    orbend_trace_event("header \n----\n%s\n----", header.rb_data);
    // Classification: 401 asks for activation, any other 4xx means not found, and every other
    // non-2xx code (1xx, an unfollowed 3xx, 5xx) is a server error, so another server is tried.
    if (code < 200 || code > 299) {
      if (code == 401) {
        orbend_trace(ORBEND_TRACE_SERVER, "%s: Move to ActivationRequired state", fn);
        result = ORBEND_RESULT_ACTIVATE;
      } else if (code >= 400 && code <= 499) {
        orbend_trace(ORBEND_TRACE_SERVER, "%s: Got 400/404 from server", fn);
        result = ORBEND_RESULT_NOT_FOUND;
      } else {
        orbend_trace(ORBEND_TRACE_SERVER, "%s: Some error, try other server", fn);
        orbend_trace(ORBEND_TRACE_SERVER, "%s: header \n----\n%s\n----", fn, header.rb_data);
        result = ORBEND_RESULT_SERVER_ERROR;
      }
    } else {
      // The terminator byte is excluded from the length passed to the parser.
      result = orbend_parse_XML_buffer(body.rb_data, body.rb_len - 1, url);
    }
  }
  orbend_resp_buf_free(&header);
  orbend_resp_buf_free(&body);
  curl_easy_cleanup(h);
  orbend_remove_ca_temp_file();
  return result;
}

int orbend_parse_XML_buffer(const char *data, size_t len, const char *url) {
  const char *fn = "orbend_parse_XML_buffer";
  // No network, no entity expansion; errors are traced, not printed.
  constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // An empty body (len 0) or one longer than INT_MAX is not parsed, so it is reported as unusable.
  xmlDoc *doc = len > 0 && len <= INT_MAX
                    ? xmlReadMemory(data, static_cast<int>(len), nullptr, nullptr, kParseOptions)
                    : nullptr;
  xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to parse XML successfully", fn);
    xmlFreeDoc(doc);
    return ORBEND_RESULT_UNUSABLE;
  }
  int result;
  // The search is recursive, so redirect information anywhere in the tree takes precedence over
  // onboarding data.
  if (orbend_has_redirect_info(root->children)) {
    record_redirect(url, doc, root);
    result = ORBEND_RESULT_REDIRECT;
  } else {
    result = read_onboarding(doc, root);
  }
  // The onboarding fields are also traced after a redirect, and may then hold values from an
  // earlier answer.
  if (result == ORBEND_RESULT_ONBOARDING || result == ORBEND_RESULT_REDIRECT) {
    orbend_server_resp_t *r = &orbend_init()->onboarding;
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Parsed XML successfully", fn);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: image_nm %s image_url %s", fn, or_null(r->image_name),
                 or_null(r->image_path));
  }
  // Every text taken from the document was copied out first, so freeing it here leaves no dangling
  // field.
  xmlFreeDoc(doc);
  return result;
}

// Depth-first search over the given node, its siblings and all their descendants. It returns 1 at
// the first match.
int orbend_has_redirect_info(xmlNode *node) {
  for (xmlNode *n = node; n != nullptr; n = n->next) {
    if (name_is(n, "redirect-information"))
      return 1;
    if (orbend_has_redirect_info(n->children))
      return 1;
  }
  return 0;
}

// Every element in the tree is visited except the descendants of configuration elements. A later
// occurrence of a name replaces an earlier one, and "script" and "post-configuration-script" both
// fill post_script.
void orbend_get_meta_data(xmlNode *node, xmlDoc *doc) {
  const char *fn = "orbend_get_meta_data";
  orbend_t *o = orbend_init();
  orbend_server_resp_t *r = &o->onboarding;
  for (xmlNode *n = node; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      if (name_is(n, "unique-id"))
        replace_text(&r->unique_id, node_text(doc, n));
      if (name_is(n, "name")) {
        replace_text(&r->image_name, node_text(doc, n));
        // A trailing newline is removed before the name is used to derive the version.
        orbend_cut_newline(r->image_name);
        if (r->image_name != nullptr)
          orbend_image_version_from_name(r->image_name, o->new_image_version,
                                         sizeof o->new_image_version);
      }
      if (name_is(n, "md5")) {
        replace_text(&r->md5, node_text(doc, n));
        orbend_cut_newline(r->md5);
      }
      if (name_is(n, "sha1")) {
        replace_text(&r->sha1, node_text(doc, n));
        orbend_cut_newline(r->sha1);
      }
      if (name_is(n, "path")) {
        replace_text(&r->image_path, node_text(doc, n));
        orbend_cut_newline(r->image_path);
      }
      if (name_is(n, "signature"))
        replace_text(&r->signature, node_text(doc, n));
      if (name_is(n, "script") || name_is(n, "post-configuration-script")) {
        replace_text(&r->post_script, node_text(doc, n));
        orbend_trace_file(ORBEND_TRACE_SERVER, "%s: Script is :%s\n", fn, or_null(r->post_script));
      }
      if (name_is(n, "pre-configuration-script")) {
        replace_text(&r->pre_script, node_text(doc, n));
        orbend_trace_file(ORBEND_TRACE_SERVER, "%s: Pre_configuration_script is :%s\n", fn,
                          or_null(r->pre_script));
      }
      if (name_is(n, "configuration-handling")) {
        replace_text(&r->config_handling, node_text(doc, n));
        orbend_trace(ORBEND_TRACE_SERVER, "%s: Configuration handling is :%s\n", fn,
                     or_null(r->config_handling));
      }
    }
    if (!name_is(n, "configuration"))
      orbend_get_meta_data(n->children, doc);
  }
  // Only the top-level call, whose node has the document as parent, traces the summary. The
  // recursive calls do not.
  if (node != nullptr && node->parent != nullptr && node->parent->type == XML_DOCUMENT_NODE)
    orbend_trace(ORBEND_TRACE_SERVER,
                 "%s: \nRead from XML: ID:%s\nName:%s\nmd5:%s\n sha1:%s\npath:%s, sign:%s\n", fn,
                 or_null(r->unique_id), or_null(r->image_name), or_null(r->md5), or_null(r->sha1),
                 or_null(r->image_path), or_null(r->signature));
}

// Worked case: "img-12.3R1-secure.tgz" is cut at "-secure" (suffixes are tried in list order,
// first found wins), leaving "img-12.3R1". The dash at index 3 is followed by "12.3", so the
// result is "12.3R1".
void orbend_image_version_from_name(const char *name, char *out, size_t size) {
  std::string copy = name != nullptr ? name : "";
  for (const char *cut : {"-secure", "-limited", "-signed", ".tgz"}) {
    size_t at = copy.find(cut);
    if (at != std::string::npos) {
      copy.resize(at);
      break;
    }
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view version = copy;
  // Each dash is tried in turn. If none is followed by two digits, a dot and a digit, the whole
  // shortened name is used.
  for (size_t i = copy.find('-'); i != std::string::npos; i = copy.find('-', i + 1)) {
    if (i + 4 < copy.size() + 0 && digit(copy[i + 1]) && digit(copy[i + 2]) && copy[i + 3] == '.' &&
        digit(copy[i + 4])) {
      version = std::string_view(copy).substr(i + 1);
      break;
    }
  }
  orbend_copy_text(out, version, size < ORBEND_TEXT_LEN ? size : ORBEND_TEXT_LEN);
}

// A configuration element at the starting level is returned itself. If one is found in a
// descendant, each level of recursion steps once more into ->children of what the inner call
// returned, so a direct child yields its first child node.
xmlNode *orbend_find_configuration_node(xmlNode *node) {
  for (xmlNode *n = node; n != nullptr; n = n->next) {
    if (name_is(n, "configuration"))
      return n;
    if (xmlNode *r = orbend_find_configuration_node(n->children))
      return r->children;
  }
  return nullptr;
}

// Serializes the subtree (or cfg when subtree is null) and lets the hook append entries at the
// list tail. The hook advances the pointer-to-pointer tail past what it added.
int orbend_extract_config(xmlNode *cfg, xmlDoc *doc, xmlNode *subtree) {
  const char *fn = "orbend_extract_config";
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Get config-operation from curr-node", fn);
  orbend_t *o = orbend_init();
  orbend_server_resp_t *r = &o->onboarding;
  xmlBuffer *buf = xmlBufferCreate();
  if (buf == nullptr) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Configuration parse failed!", fn);
    return 1;
  }
  xmlNodeDump(buf, doc, subtree != nullptr ? subtree : cfg, 0, 0);
  // The first call after cleanup starts the chain at the list head.
  if (r->cfg_last == nullptr)
    r->cfg_last = &r->cfg_entries;
  orbend_vnf_entry_t **tail = r->cfg_last;
  int ok =
      o->hooks.create_conf_entry(cfg, reinterpret_cast<const char *>(xmlBufferContent(buf)), &tail);
  xmlBufferFree(buf);
  // A hook failure, or a hook that appended nothing, ends the list at the previous tail. cfg_last
  // is left unchanged.
  if (ok == 0 || tail == r->cfg_last) {
    *r->cfg_last = nullptr;
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Configuration parse failed!", fn);
    return 1;
  }
  *tail = nullptr;
  // The new tail becomes the append point for the next config entry.
  r->cfg_last = tail;
  return 0;
}

void orbend_cleanup_server_resp_obj(orbend_server_resp_t *resp) {
  if (resp == nullptr)
    return;
  // Text fields go through replace_text, so they are released with xmlFree as libxml strings.
  for (char **field :
       {&resp->unique_id, &resp->image_name, &resp->md5, &resp->sha1, &resp->image_path,
        &resp->signature, &resp->pre_script, &resp->post_script, &resp->config_handling})
    replace_text(field, nullptr);
  while (orbend_vnf_entry_t *e = resp->cfg_entries) {
    resp->cfg_entries = e->next;
    orbend_trace(ORBEND_TRACE_SERVER, "%s: List-Deleted for name:%s",
                 "orbend_cleanup_server_resp_obj", or_null(e->name));
    // Entry members and the entries themselves are released with free.
    std::free(e->name);
    std::free(e->conf_op);
    std::free(e->config);
    std::free(e);
  }
  // Zeroing also clears cfg_last, so the next orbend_extract_config restarts the chain at
  // cfg_entries.
  std::memset(static_cast<void *>(resp), 0, sizeof *resp);
}

} // namespace tavix::orben
