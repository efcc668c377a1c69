// Progress notifications: one POST of a small XML document to the current
// server's notification URL, retried while the transfer itself fails. Also
// the trace-only report of a numbered message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "orbend_client.h"
#include "orbend_server_list.h"
#include "sysroot.h"
#include <tavix/base/time_seam.h>

namespace tavix::orben {

#ifndef ORBEND_NOTIFICATION_NS
// The namespace of the notification's input element; a build may define its own before this point.
#define ORBEND_NOTIFICATION_NS "http://tavix.net/zerotouch-bootstrap-server"
#endif

namespace {

// Body and key buffers.
constexpr size_t kMsgLen = 5000;
// Calls of curl_easy_perform at most; the loop leaves early on success or when the daemon is
// stopping.
constexpr int kAttempts = 5;
constexpr auto kRetryPause = std::chrono::seconds(30);
constexpr const char *kRsaKeyFile = "/etc/ssh/ssh_host_rsa_key.pub";
constexpr const char *kDsaKeyFile = "/etc/ssh/ssh_host_dsa_key.pub";
// The length of "bootstrap-complete": the comparisons below match any type that begins with it.
constexpr size_t kCompleteTypeChars = 18;

// The Base64 field (second word of the first line) of a public-key file.
std::string key_data(const char *sys_path) {
  // The key file is read under the system root, not at its plain path.
  std::string path = tavix::sysroot_path(sys_path);
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr)
    return std::string();
  // A failed allocation, like a missing file, yields an empty string.
  std::unique_ptr<char[]> line(new (std::nothrow) char[kMsgLen]);
  std::string out;
  // Only the first line is read, up to kMsgLen-1 characters: "ssh-rsa AAAA host" gives "AAAA"; a
  // line of one word gives an empty string.
  if (line != nullptr && std::fgets(line.get(), kMsgLen, f) != nullptr) {
    char *save = nullptr;
    char *first = strtok_r(line.get(), " \t\r\n", &save);
    char *second = first != nullptr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (second != nullptr)
      out = second;
  }
  std::fclose(f);
  return out;
}

// Wraps a format name and key data in one ssh-host-key element; the data goes in as it is.
std::string key_element(const char *format, const std::string &data) {
  std::string e = "<ssh-host-key><format>";
  e.append(format).append("</format> <key-data>").append(data).append("</key-data></ssh-host-key>");
  return e;
}

} // namespace

// Both key elements are always present, with empty key-data for a file that gave nothing; the
// count is what landed in buf.
size_t orbend_get_ssh_keys(char *buf, size_t size) {
  const char *fn = "orbend_get_ssh_keys";
  std::string rsa = key_data(kRsaKeyFile);
  std::string dsa = key_data(kDsaKeyFile);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: SSADSA is %s\n", fn, dsa.c_str());
  std::string keys = "<ssh-host-keys>";
  keys.append(key_element("ssh-rsa", rsa)).append(key_element("ssh-dsa", dsa));
  keys.append("</ssh-host-keys>");
  int n = std::snprintf(buf, size, "%s", keys.c_str());
  orbend_trace(ORBEND_TRACE_SERVER, "%s: ssh_buf \n%s\n", fn, buf);
  // Characters written, or size-1 when truncated: a 6000-character text into 5000 bytes returns
  // 4999; 0 when snprintf fails.
  return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

size_t orbend_build_notification(const char *type, const char *msg, char *buf, size_t size) {
  std::unique_ptr<char[]> keys;
  // The host keys join only bootstrap-complete notifications; any other type gets an empty string
  // in their place.
  if (type != nullptr && std::strncmp(type, "bootstrap-complete", kCompleteTypeChars) == 0) {
    keys.reset(new (std::nothrow) char[kMsgLen]);
    if (keys != nullptr)
      orbend_get_ssh_keys(keys.get(), kMsgLen);
  }
  int n = std::snprintf(buf, size,
                        "<input xmlns= \"%s\"><notification-type>%s</notification-type>"
                        "<message>%s</message>%s</input>",
                        ORBEND_NOTIFICATION_NS, type != nullptr ? type : "",
                        msg != nullptr ? msg : "", keys != nullptr ? keys.get() : "");
  // Same return rule as orbend_get_ssh_keys; this length becomes the POST body size.
  return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// 0 only when the server answered with a 2xx status; -1 when sending is not asked for, memory runs
// out or any attempt chain fails.
int orbend_send_status_msg(int code, const char *type, const char *msg, uint32_t flags) {
  const char *fn = "orbend_send_status_msg";
  ORBEND_ENTER();
  if ((flags & ORBEND_MSG_TRACE) != 0)
    orbend_trace_event("%d %s", code, msg != nullptr ? msg : "");
  if ((flags & ORBEND_MSG_SEND) == 0)
    return -1;
  std::unique_ptr<char[]> body(new (std::nothrow) char[kMsgLen]);
  if (body == nullptr)
    return -1;
  orbend_t *o = orbend_init();

  char url_now[ORBEND_TEXT_LEN];
  {
    // The current URL is copied under the lock, since server rotation rewrites it on another
    // thread.
    tavix::base::LockGuard guard(o->mutex);
    std::memcpy(url_now, o->curr_url, sizeof url_now);
  }
  char postfix[ORBEND_TEXT_LEN];
  orbend_get_uri_postfix(postfix, sizeof postfix);
  std::string url = url_now;
  url.append("/").append(postfix).append(o->serial_num).append("/notification");
  if (url.size() > ORBEND_TEXT_LEN - 1)
    url.resize(ORBEND_TEXT_LEN - 1);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: server_url %s", fn, url.c_str());
  char cred[ORBEND_CRED_LEN];
  // The user:password pair, with the precisions capping each part to its field size; it is wiped
  // right after the handle is set up.
  std::snprintf(cred, sizeof cred, "%.255s:%.33s", o->serial_num, o->act_code);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: user %s", fn, o->serial_num);

  size_t len = orbend_build_notification(type, msg, body.get(), kMsgLen);
  if (type != nullptr && std::strncmp(type, "bootstrap-complete", kCompleteTypeChars) == 0)
    orbend_trace(ORBEND_TRACE_SERVER, "%s: MSG: %d:\n%s\n", fn, static_cast<int>(len), body.get());

  orbend_resp_buf_t header{}, answer{};
  CURL *h = nullptr;
  curl_slist *headers = nullptr;
  // Without both buffers no handle is made, and every attempt then counts as CURLE_FAILED_INIT.
  if (orbend_resp_buf_init(&header) == 0 && orbend_resp_buf_init(&answer) == 0)
    h = orbend_setup_curl_options(cred, orbend_curl_write_cb, &header, &answer, url.c_str());
  explicit_bzero(cred, sizeof cred);
  if (h != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/yang.data+xml");
    // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for the
    // server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    // Response headers are delivered to the write callback too, which fills header.
    curl_easy_setopt(h, CURLOPT_HEADER, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(len));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = CURLE_FAILED_INIT;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    rc = h != nullptr ? curl_easy_perform(h) : CURLE_FAILED_INIT;
    orbend_trace(ORBEND_TRACE_SERVER, "%s: MSG: %d ", fn, static_cast<int>(rc));
    orbend_trace_file(ORBEND_TRACE_SERVER, "%s: header \n----len %d\n%s\n----", fn,
                      static_cast<int>(header.rb_len),
                      header.rb_data != nullptr ? header.rb_data : "");
    // A stopping daemon does not wait out the retries.
    if (orbend_is_terminating())
      break;
    if (attempt > 1)
      tavix::base::seam_sleep(kRetryPause);
    if (rc == CURLE_OK)
      break;
  }
  // status stays 0 unless a transfer succeeded, so any failed chain ends in -1.
  long status = 0;
  if (rc == CURLE_OK && h != nullptr) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: got resp_code %ld from ORBSRV", fn, status);
  }
  const char *htext = header.rb_data != nullptr ? header.rb_data : "";
  orbend_trace_file(ORBEND_TRACE_SERVER, "%s: MSG: %u \n%s", fn, static_cast<unsigned>(rc), htext);
  int result = -1;
  // Any 2xx counts: 200 and 204 both give 0.
  if (status >= 200 && status <= 299) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Notification succeded!! HTTP Header:%s ", fn, htext);
    result = 0;
  } else {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Notification failed!! HTTP Header:%s ", fn, htext);
  }
  // Every resource is released on each path that reached the body allocation, whatever the result.
  curl_slist_free_all(headers);
  if (h != nullptr)
    curl_easy_cleanup(h);
  orbend_resp_buf_free(&header);
  orbend_resp_buf_free(&answer);
  orbend_remove_ca_temp_file();
  return result;
}

} // namespace tavix::orben
