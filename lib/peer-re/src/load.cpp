// Loading a configuration file on the other engine: the other engine is
// asked to pull the file (it copies it and answers with the URL where it
// stored it), then to load that URL; when the pull is refused, the file is
// pushed line by line as the text of a load request instead.
//
// The other engine's URL lives from a successful pull reply until the load
// has deleted the file on the other engine or failed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "internal.h"
#include "satellite.h"

namespace tavix::dovar {
namespace {

constexpr size_t kPathMax = 1024;
constexpr size_t kLineChunk = 1024;
constexpr size_t kSendChunk = 64 * 1024; // pushed text per send
constexpr const char kSatLock[] = "/var/db/satellite-sync.lock";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string my_name_for(void *peer) {
  char name[kNameLen] = "";
  int res = 0;
  auto hook = H(platform_hook_call);
  int handled = hook != nullptr
                    ? hook("pull_config_addr", &res, "my_re_name", name, "other_re",
                           const_cast<char *>(peer_name(peer)), static_cast<const char *>(nullptr))
                    : 0;
  if (handled == 1 && res == 0)
    return name;
  if (handled != 0 && handled != 1)
    return "";
  const char *mine = re_get_my_full_name();
  if (mine == nullptr)
    return "";
  return std::strcmp(mine, "localre") == 0 ? "master" : mine;
}

// Sends pushed text as it stands: the peer's byte writer when the host has
// one (no formatting pass over 64 KiB), else its send method. Failures are
// reported as send_reported does.
int send_bulk(void *peer, const std::string &text) {
  auto write = HQ(mgmt_peer_write);
  if (write == nullptr)
    return send_reported(peer, text);
  return write(peer, text.data(), text.size()) == 0 ? RE_OK : send_failed();
}

// Push: the file as the text of a load request, one escaped line at a time.
int push_config(void *client, void *peer, const char *path, int send_only) {
  tavs_client_t *c = client_data();
  (void)c;
  relay(client, XML_SEND_TAG,
        format(
            "<%s %s><%s>%s</%s></%s>", ODL_TAG_WARNING,
            [] {
              auto f = H(xml_attr_xmlns);
              const char *x = f != nullptr ? f() : nullptr;
              return std::string(x != nullptr ? x : "");
            }()
                .c_str(),
            ODL_TAG_MESSAGE, "pull configuration failed, fallback to push configuration method",
            ODL_TAG_MESSAGE, ODL_TAG_WARNING));
  clear_other_re_url();
  re_peer_mode_enter(peer);
  progress(0, "push configuration to %s", peer_name(peer));
  if (send_reported(peer, format("<%s><load-configuration format=\"text\" action=\"update\" "
                                 "ddl-match=\"no\" action-acceptable=\"no\"><configuration-text>\n",
                                 "rpc")) != RE_OK)
    return RE_FAIL;
  auto open = H(popen_by_ext);
  auto close = H(pclose_by_ext);
  FILE *fp = open != nullptr ? open(path, "r") : nullptr;
  if (fp == nullptr) {
    const char *mine = re_get_my_full_name();
    error("Error opening %s candidate configuration", mine != nullptr ? mine : "");
    return RE_FAIL;
  }
  // Escaped lines are gathered and sent kSendChunk bytes at a time; after
  // each send, a reply already waiting is read at once. One write and one
  // poll per line made the push a system call bound (a tenth of what the
  // loopback carries).
  std::string line, batch;
  line.reserve(kLineChunk);
  batch.reserve(kSendChunk + kLineChunk);
  int rc = RE_OK;
  char chunk[kLineChunk];
  bool more = true;
  auto flush = [&]() {
    if (batch.empty())
      return RE_OK;
    int r = send_bulk(peer, batch);
    batch.clear();
    if (r != RE_OK)
      return RE_FAIL;
    return re_read_reply(client, peer, 0, RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS);
  };
  while (more && rc == RE_OK) {
    line.clear();
    for (;;) {
      if (std::fgets(chunk, sizeof chunk, fp) == nullptr) {
        more = false;
        break;
      }
      line += chunk;
      if (!line.empty() && line.back() == '\n')
        break;
    }
    if (line.empty() && !more)
      break;
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    xml_escape_append(batch, line, false);
    batch += '\n';
    if (batch.size() >= kSendChunk)
      rc = flush();
  }
  if (rc == RE_OK)
    rc = flush();
  bool stream_error = std::ferror(fp) != 0;
  if (close != nullptr)
    close(fp);
  if (rc == RE_OK && stream_error)
    rc = RE_FAIL;
  if (rc != RE_OK)
    return rc;
  if (re_state.rs_broken) {
    error("Connection to %s has been broken", connected_name());
    return RE_FAIL;
  }
  rc = send_request(client, peer,
                    format("</configuration-text></load-configuration></%s>\n", "rpc"));
  if (rc == RE_OK && !send_only)
    rc = re_read_reply(client, peer, kWaitLong, RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS);
  return rc;
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

extern "C" int send_pull_config_rpc_to_other_re(void *client, void *peer, const char *file,
                                                int prog, const char *satellite) {
  if (file == nullptr)
    return RE_FAIL;
  re_peer_mode_enter(peer);
  std::string mine = my_name_for(peer);
  progress(prog,
           satellite != nullptr ? "sending pull-satellite-configuration rpc to %s"
                                : "sending pull-configuration rpc to %s",
           peer_name(peer));
  struct stat st {};
  if (stat(file, &st) != 0) {
    progress(prog, "stat failed, cannot get filesize");
    re_peer_mode_leave();
    return RE_FAIL;
  }
  unsigned size = static_cast<unsigned>(st.st_size);
  progress(prog, "filename %s, size %u", file, size);
  std::string req;
  std::string path = xml_escape(file, false);
  std::string me = xml_escape(mine, false);
  if (satellite == nullptr)
    req = format("<%s><pull-configuration><configuration-file-name>%s</configuration-file-name>"
                 "<configuration-file-size>%u</configuration-file-size><re-name>%s</re-name>"
                 "</pull-configuration></%s>\n",
                 "rpc", path.c_str(), size, me.c_str(), "rpc");
  else
    req =
        format("<%s><pull-satellite-configuration><configuration-file-name>%s"
               "</configuration-file-name><configuration-file-size>%u</configuration-file-size>"
               "<re-name>%s</re-name><satellite-name>%s</satellite-name>"
               "</pull-satellite-configuration></%s>\n",
               "rpc", path.c_str(), size, me.c_str(), xml_escape(satellite, false).c_str(), "rpc");
  int rc = send_request(client, peer, req);
  if (rc == RE_OK) {
    const int flags = RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS | RE_REPLY_ERRORS_AS_WARNINGS;
    if (satellite != nullptr) {
      auto lock = H(file_lock);
      auto unlock = H(file_unlock);
      int fd = lock != nullptr ? lock(kSatLock) : -1;
      if (fd < 0) {
        progress(prog, "File lock failed for %s", kSatLock);
        rc = RE_FAIL;
      } else {
        rc = re_read_reply(client, peer, kWaitShort, flags);
        if (unlock != nullptr)
          unlock(fd);
      }
    } else {
      rc = re_read_reply(client, peer, kWaitShort, flags);
    }
  }
  re_peer_mode_leave();
  return rc;
}

extern "C" int re_load_config(void *client, void *peer, const char *config_file,
                              const char *patch_file, int prog, int send_only, void *dbp,
                              int *by_pull) {
  if (config_file == nullptr)
    return RE_FAIL;
  std::string path = config_file;
  auto enc = HQ(ui_compress_encrypt_config_files);
  auto gz = HQ(ui_compress_config_files);
  if (enc != nullptr && enc() != 0) {
    if (!ends_with(path, ".gz.qek"))
      path += ".gz.qek";
  } else if (gz != nullptr && gz() != 0 && !ends_with(path, ".gz")) {
    path += ".gz";
  }
  // The path was copied into a fixed buffer of 1024 bytes; a longer one
  // would have named another file, so it fails whole.
  if (path.size() >= kPathMax) {
    error("configuration path too long, remote load-configuration failed on %s", peer_name(peer));
    return RE_FAIL;
  }
  const bool patch = patch_file != nullptr;
  int rc = send_pull_config_rpc_to_other_re(client, peer, patch ? patch_file : path.c_str(), prog,
                                            nullptr);
  if (rc == RE_OK) {
    re_peer_mode_enter(peer);
    const char *url = get_other_re_url();
    progress(prog, "pull-configuration success. URL: %s", url != nullptr ? url : "");
    if (url == nullptr) {
      re_peer_mode_leave();
      error("remote load-configuration failed on %s", peer_name(peer));
      return RE_FAIL;
    }
    std::string u = xml_escape(url, true);
    progress(prog, "sending load-%s rpc to %s", patch ? "patch" : "update", peer_name(peer));
    std::string req =
        patch ? format("<%s><load-configuration url=\"%s\" format=\"text\" action=\"patch\" "
                       "lock-database=\"yes\" ddl-match=\"no\" action-acceptable=\"no\" "
                       "no-logging=\"yes\" patch-sync=\"yes\" /></%s>\n",
                       "rpc", u.c_str(), "rpc")
              : format("<%s><load-configuration url=\"%s\" format=\"text\" action=\"update\" "
                       "lock-database=\"yes\" ddl-match=\"no\" action-acceptable=\"no\"/></%s>\n",
                       "rpc", u.c_str(), "rpc");
    rc = send_request(client, peer, req);
    if (rc == RE_OK && !send_only)
      rc = re_read_reply(client, peer, kWaitLong, RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS);
    if (rc != RE_OK) {
      re_peer_mode_leave();
      clear_other_re_url();
      error("remote load-configuration failed on %s", peer_name(peer));
      return rc;
    }
    if (send_only) {
      progress(prog, "sent load-configuration RPC success on %s", peer_name(peer));
    } else {
      progress(prog, "remote load-configuration success on %s", peer_name(peer));
      std::string stored = url;
      send_delete_file_rpc_to_other_re(client, peer, stored.c_str(), prog);
      clear_other_re_url();
    }
    re_peer_mode_leave();
    if (by_pull != nullptr)
      *by_pull = 1;
    return satellite_exports(client, peer, dbp);
  }
  rc = push_config(client, peer, path.c_str(), send_only);
  re_peer_mode_leave();
  if (rc != RE_OK) {
    commit_results_failure(client);
    error("remote load-configuration failed on %s", peer_name(peer));
  }
  return rc;
}

extern "C" int re_load_config_read_reply(void *client, void *peer) {
  re_peer_mode_enter(peer);
  int rc = re_read_reply(client, peer, kWaitLong, RE_REPLY_ERRORS_ONLY | RE_REPLY_COMMIT_RESULTS);
  re_peer_mode_leave();
  if (rc != RE_OK) {
    commit_results_failure(client);
    error("remote load-configuration failed on %s", peer_name(peer));
    return RE_FAIL;
  }
  return RE_OK;
}
