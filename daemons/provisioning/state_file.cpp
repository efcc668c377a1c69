// The persisted state document "orbend.state": which server the bootstrap
// was working with, the activation code it accepted and the image versions
// before and after an install, written just before the reboot an install
// makes and read back after it.
//
// The document holds the activation code, so it is written as "<path>+"
// (mode 0600, made afresh), synced, renamed over the old one and the
// directory synced: a reader sees the old document or the new one, never a
// torn one, and nobody else can read either. Buffers that held the
// serialised document are wiped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include "orbend_platform.h"
#include "orbend_state_file.h"
#include "sysroot.h"
#include <tavix/base/file_replace.h>
#include <tavix/base/write_all.h>

namespace tavix::orben {

namespace {

// The writer's declaration, the memory dump and both readers all use this one encoding, so a
// document written here is read back in the encoding it declares.
constexpr const char *kEncoding = "ISO-8859-1";
constexpr mode_t kStateFileMode = 0600;
// Characters of the activation code the reader copies.
constexpr size_t kActCodeChars = 33;
// "%ld" of a port: at most 11 characters and the terminator.
constexpr size_t kPortTextLen = 12;

// Returns its argument unchanged; used only where the path is passed to the trace.
const char *xs(const char *s) {
  return s;
}
// libxml2's writer takes xmlChar pointers; this cast only retypes the pointer and leaves the bytes
// as they are.
const xmlChar *x(const char *s) {
  return reinterpret_cast<const xmlChar *>(s);
}

// Replaces path whole with data (0600; see file_replace.h). 0, or -1 with
// errno.
int write_replace(const char *path, const void *data, size_t size) {
  // The && chain stops at the first step that fails, so a failed open or a short write is never
  // committed. errno is whatever that step left.
  tavix::base::FileReplace out(path, kStateFileMode);
  if (!out.ok() || !tavix::base::write_all(out.fd(), data, size) || !out.commit())
    return -1;
  return 0;
}

// The copies of the daemon-object fields the document holds.
struct Snapshot {
  // Copies are taken so the document can be built after the mutex is released.
  std::string url, parent, code, version, cert;
  long port = 0;
  bool has_cert = false;
  // Only the activation code's bytes are wiped. Because this runs in the destructor, it also
  // happens on the early return when no writer can be made.
  ~Snapshot() { explicit_bzero(code.data(), code.size()); }
};

} // namespace

// The path is the sysroot form of the platform's persistent directory with ORBEND_STATE_FILE
// appended directly, copied into buf with size as the bound.
void orbend_state_file_path(char *buf, size_t size) {
  std::string path = tavix::sysroot_path(orbend_get_platform_data()->persistent_dir);
  path.append(ORBEND_STATE_FILE);
  orbend_copy_text(buf, path.c_str(), size);
}

// Returns a negative value on failure. On success it returns rc, the non-negative result of the
// last libxml call, xmlTextWriterEndDocument, so callers should test for a negative value rather
// than for zero.
int orbend_update_state_file(const char *path, int state, const char *new_version) {
  const char *fn = "orbend_update_state_file";
  orbend_t *o = orbend_init();
  char state_text[2];
  char port_text[kPortTextLen];
  Snapshot s;
  {
    // The server fields are copied under o->mutex. act_code and image_version are read after the
    // lock is released.
    tavix::base::LockGuard guard(o->mutex);
    s.url = o->curr_url;
    s.parent = o->curr_parent_url;
    s.port = o->curr_port;
    s.has_cert = o->curr_cert != nullptr;
    if (s.has_cert)
      s.cert = o->curr_cert;
  }
  // strnlen is bounded by the array, so a code that fills act_code with no terminator is not read
  // past its end.
  s.code.assign(o->act_code, strnlen(o->act_code, sizeof o->act_code));
  s.version = o->image_version;
  // state_text holds one character and the terminator, so states 0 to 9 are written whole.
  std::snprintf(state_text, sizeof state_text, "%d", state);
  std::snprintf(port_text, sizeof port_text, "%ld", s.port);

  xmlDoc *doc = nullptr;
  // The writer builds a tree in doc. Nothing reaches the disk until the dump below.
  xmlTextWriter *w = xmlNewTextWriterDoc(&doc, 0);
  if (w == nullptr) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: testXmlwriterFilename: Error creating the xml writer\n",
                 fn);
    return -1;
  }
  int rc = 0;
  // Each call records its result in rc and traces msg on a negative result. A false return ends
  // the && chain, so no later element is written.
  auto step = [&](int r, const char *msg) {
    rc = r;
    if (r < 0)
      orbend_trace(ORBEND_TRACE_SERVER, msg, fn);
    return r >= 0;
  };
  // The certificate element is written only when a certificate was present, and the port element
  // only when the port is nonzero. For a port of 0 the element is left out, and the reader then
  // keeps the zero from calloc.
  bool ok =
      step(xmlTextWriterStartDocument(w, nullptr, kEncoding, nullptr),
           "%s: Error at xml xmlTextWriterStartDocument") &&
      step(xmlTextWriterStartElement(w, x("orbend-pers-state")),
           "%s: Error Start orbend-pers-state") &&
      step(xmlTextWriterWriteComment(w, x("Contains all info required after  reboot/img upgrade")),
           "%s: Error at first comment") &&
      step(xmlTextWriterWriteElement(w, x("sm-state"), x(state_text)), "%s: Error at sm-state") &&
      step(xmlTextWriterWriteElement(w, x("current-orbsrv"), x(s.url.c_str())),
           "%s: Error at current-orbend") &&
      step(xmlTextWriterWriteElement(w, x("current-orbsrv-parent"), x(s.parent.c_str())),
           "%s: Error at current-orbend") &&
      step(xmlTextWriterWriteElement(w, x("current-orbsrv-auth-code"), x(s.code.c_str())),
           "%s: Error at auth-code") &&
      step(xmlTextWriterWriteElement(w, x("current-image-version"), x(s.version.c_str())),
           "%s: Error at current image") &&
      step(xmlTextWriterWriteElement(w, x("new-image-version"),
                                     x(new_version != nullptr ? new_version : "")),
           "%s: Error at new image version") &&
      (!s.has_cert ||
       step(xmlTextWriterWriteElement(w, x("current-orbsrv-certificate"), x(s.cert.c_str())),
            "%s: Error at certificate data")) &&
      (s.port == 0 || step(xmlTextWriterWriteElement(w, x("current-orbsrv-port"), x(port_text)),
                           "%s: Error at certificate data")) &&
      step(xmlTextWriterEndElement(w), "%s: Error at close of main tag") &&
      step(xmlTextWriterEndDocument(w), "%s: Error at closing document");
  // The writer is freed here on every path. doc is still freed separately at the end.
  xmlFreeTextWriter(w);
  if (ok) {
    xmlChar *mem = nullptr;
    int size = 0;
    // A format value of 0 dumps the document without added indentation.
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, kEncoding, 0);
    // A dump that yields no buffer or no bytes counts as a save failure. rc becomes -1 even though
    // every writer step succeeded.
    if (mem == nullptr || size <= 0 || write_replace(path, mem, static_cast<size_t>(size)) != 0) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot save the state file %s: %s", fn, xs(path),
                   std::strerror(errno));
      rc = -1;
    }
    if (mem != nullptr) {
      // The serialised buffer holds the activation code, so it is wiped before it is handed back
      // to libxml.
      explicit_bzero(mem, static_cast<size_t>(size));
      xmlFree(mem);
    }
  }
  xmlFreeDoc(doc);
  return rc;
}

namespace {

// Once reader is non-null, this function owns it and frees it on every path. The caller owns the
// calloc'd result and its strdup'd cert. Elements with other names are skipped. When an element
// repeats, the last value wins.
orbend_pers_state_t *read_state(xmlTextReader *reader) {
  const char *fn = "orbend_read_orbend_state";
  if (reader == nullptr) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: \nFailed to open/parse the STATE file", fn);
    return nullptr;
  }
  auto *st = static_cast<orbend_pers_state_t *>(std::calloc(1, sizeof(orbend_pers_state_t)));
  if (st == nullptr) {
    xmlFreeTextReader(reader);
    return nullptr;
  }
  int r;
  while ((r = xmlTextReaderRead(reader)) == 1) {
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT)
      continue;
    const char *name = reinterpret_cast<const char *>(xmlTextReaderConstName(reader));
    if (name == nullptr)
      continue;
    auto is = [name](const char *n) { return std::strcmp(name, n) == 0; };
    if (!is("sm-state") && !is("current-orbsrv") && !is("current-orbsrv-parent") &&
        !is("current-orbsrv-auth-code") && !is("current-image-version") &&
        !is("new-image-version") && !is("current-orbsrv-certificate") && !is("current-orbsrv-port"))
      continue;
    // An element whose text cannot be read is skipped, and its field keeps calloc's zero.
    char *text = reinterpret_cast<char *>(xmlTextReaderReadString(reader));
    if (text == nullptr)
      continue;
    if (is("sm-state")) {
      // atoi gives 0 for text that is not a number.
      st->sm_state = std::atoi(text);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: \nSM-STATE:%s", fn, text);
    } else if (is("current-orbsrv")) {
      orbend_copy_text(st->orbsrv_url, text, sizeof st->orbsrv_url);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: \nORBSRV:%s", fn, text);
    } else if (is("current-orbsrv-parent")) {
      orbend_copy_text(st->orbsrv_parent_url, text, sizeof st->orbsrv_parent_url);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: \nORBSRV:%s", fn, text);
    } else if (is("current-orbsrv-auth-code")) {
      // The bound here is kActCodeChars + 1, not the field's size. The text is then wiped, and the
      // code is never traced.
      orbend_copy_text(st->act_code, text, kActCodeChars + 1);
      explicit_bzero(text, std::strlen(text));
    } else if (is("current-image-version")) {
      orbend_copy_text(st->image_version, text, sizeof st->image_version);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: \nCurr-Version:%s", fn, text);
    } else if (is("new-image-version")) {
      orbend_copy_text(st->new_image_version, text, sizeof st->new_image_version);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: \nNew Version:%s", fn, text);
    } else if (is("current-orbsrv-certificate")) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: \nCertificate:%s", fn, text);
      // Freeing the previous copy means a repeated certificate element replaces the first one
      // without leaking it.
      std::free(st->cert);
      st->cert = strdup(text);
    } else {
      // Base 10. Text with no digits gives port 0.
      st->port = std::strtol(text, nullptr, 10);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: \nORBSRV Port:%s", fn, text);
    }
    xmlFree(text);
  }
  // A parse error still returns the fields read before it, rather than nullptr.
  if (r < 0)
    orbend_trace(ORBEND_TRACE_SERVER,
                 "%s: the STATE file is not well-formed; keeping what was read", fn);
  orbend_trace(ORBEND_TRACE_SERVER,
               "%s: \nState:%d\nORBSRV:%s\nPort:%ld\nCurr-Version:%s\nNew Version:%s", fn,
               st->sm_state, st->orbsrv_url, st->port, st->image_version, st->new_image_version);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: ---- Retrieved Certificate: %s\n", fn,
               st->cert != nullptr ? st->cert : "");
  xmlFreeTextReader(reader);
  return st;
}

// The state file has no DTD; none is loaded, nothing is fetched.
constexpr int kReaderOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

} // namespace

orbend_pers_state_t *orbend_read_orbend_state(const char *path) {
  return read_state(xmlReaderForFile(path, kEncoding, kReaderOptions));
}

// xmlReaderForMemory takes an int length, so a longer buffer is refused before it would be cut
// down by the cast.
orbend_pers_state_t *orbend_read_orbend_state_buffer(const char *data, size_t len) {
  if (len > INT32_MAX)
    return nullptr;
  return read_state(
      xmlReaderForMemory(data, static_cast<int>(len), nullptr, kEncoding, kReaderOptions));
}

// A null or empty path does nothing. A file that is already gone is not an error. Other unlink
// failures are only traced.
void orbend_remove_file(const char *path) {
  if (path == nullptr || path[0] == '\0')
    return;
  if (unlink(path) != 0 && errno != ENOENT)
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot remove %s: %s", "orbend_remove_file", path,
                 std::strerror(errno));
}

} // namespace tavix::orben
