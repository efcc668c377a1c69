// A daemon object in a private system root for the exchange tests: the
// persistent directory (0700), the configured CA file (CA1 of the test
// certificates), a serial number and activation code, and a recording
// create-entry hook. Every test starts and ends with an empty server tree,
// no current server and an empty onboarding record. Shell stand-ins for the
// programs the platform hooks run, and configuration entries the test owns.
#ifndef TAVIX_DAEMONS_PROVISIONING_TESTS_ORBEN_FIXTURE_H
#define TAVIX_DAEMONS_PROVISIONING_TESTS_ORBEN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "orbend_client.h"
#include "orbend_server_list.h"
#include "orbsrv_fixture.h"
#include "temp_root.h"

using namespace tavix::orben;

namespace tavix::orben_test {

constexpr const char *kSerial = "SN0001";
constexpr const char *kActCode = "act-code-17";
constexpr const char *kCaFile = "/etc/orben/orbend-ca.crt";

// A JSON string literal of text, for the scripted server's scenarios.
inline std::string json_text(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A scenario answer: status 200 with the XML text as its body.
inline std::string ok_body(const std::string &xml) {
  std::string a = R"({"status": 200, "body": )";
  a.append(json_text(xml)).append("}");
  return a;
}

// What the recording slot 5 saw, one element a call.
struct SeenEntry {
  std::string node;
  std::string config;
};
inline std::vector<SeenEntry> &seen_entries() {
  static std::vector<SeenEntry> seen;
  return seen;
}
// Refuses nodes named "refuse"; otherwise an entry named after the node.
inline int recording_entry(void *node, const char *config, orbend_vnf_entry_t ***tail) {
  auto *n = static_cast<xmlNode *>(node);
  std::string name = reinterpret_cast<const char *>(n->name);
  seen_entries().push_back({name, config});
  if (name == "refuse")
    return 0;
  auto *e = static_cast<orbend_vnf_entry_t *>(std::calloc(1, sizeof(orbend_vnf_entry_t)));
  e->name = strdup(name.c_str());
  e->conf_op = strdup("merge");
  e->config = strdup(config);
  **tail = e;
  *tail = &e->next;
  return 1;
}

class OrbenRoot : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    o_ = orbend_init();
    reset();
    root_.mkdirs("/var/tmp/orben");
    chmod(root_.path("/var/tmp/orben").c_str(), 0700);
    root_.write_file(kCaFile, tavix::testing::orbsrv_ca_text("ca1.crt"));
    std::snprintf(o_->serial_num, sizeof o_->serial_num, "%s", kSerial);
    std::snprintf(o_->act_code, sizeof o_->act_code, "%s", kActCode);
    o_->mutex.lock();
    std::snprintf(o_->ca_cert_file, sizeof o_->ca_cert_file, "%s", kCaFile);
    o_->uri_postfix[0] = '\0';
    o_->mutex.unlock();
    // Scripts decode with the real base64 program.
    root_.mkdirs("/usr/bin");
    symlink("/usr/bin/base64", root_.path("/usr/bin/base64").c_str());
    saved_hook_ = o_->hooks.create_conf_entry;
    o_->hooks.create_conf_entry = recording_entry;
    seen_entries().clear();
  }
  void TearDown() override {
    for (orbend_vnf_entry_t *e : owned_entries_) {
      std::free(e->name);
      std::free(e->conf_op);
      std::free(e->config);
      std::free(e);
    }
    owned_entries_.clear();
    reset();
    o_->hooks.create_conf_entry = saved_hook_;
  }
  // What a shell stand-in keeps of its arguments (one a line, in
  // "<program>.args" beside it).
  enum class ArgsLog {
    kLastCall,  // the last call's only
    kEveryCall, // every call's, appended, each followed by a line "--"
  };
  // Writes a shell stand-in at sys_path that records its arguments, then
  // runs body (a shell text; a stand-in that must answer many calls cheaply
  // counts them with built-ins). Any earlier record and counter is removed.
  void fake_program(const char *sys_path, const std::string &body,
                    ArgsLog log = ArgsLog::kLastCall) {
    std::string script = "#!/bin/sh\n";
    script.append(log == ArgsLog::kLastCall ? "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                            : "printf '%s\\n' \"$@\" -- >> \"$0.args\"\n");
    script.append(body).append("\n");
    root_.write_file(sys_path, script);
    chmod(root_.path(sys_path).c_str(), 0755);
    for (const char *suffix : {".args", ".n", ".n0", ".n1"})
      unlink(root_.path(std::string(sys_path).append(suffix)).c_str());
  }
  // The arguments a shell stand-in recorded ("" when it was not called).
  std::string args(const char *sys_path) const {
    std::string p = root_.path(std::string(sys_path).append(".args"));
    return access(p.c_str(), F_OK) == 0 ? root_.read_file(std::string(sys_path).append(".args"))
                                        : "";
  }
  // Takes an entry (and its strings) to free when the test ends.
  orbend_vnf_entry_t *own(orbend_vnf_entry_t *e) {
    if (e != nullptr)
      owned_entries_.push_back(e);
    return e;
  }
  void reset() {
    o_->mutex.lock();
    orbend_delete_server_list(&o_->server_list);
    orbend_clear_current(o_);
    orbend_cleanup_server_resp_obj(&o_->onboarding);
    o_->mutex.unlock();
    o_->act_code[0] = '\0';
    o_->new_image_version[0] = '\0';
    orbend_set_terminating(0);
  }
  // A configured server made current.
  orbend_server_entry_t *use_server(const std::string &url, long port = 0) {
    o_->mutex.lock();
    orbend_server_entry_t *e =
        orbend_allocate_server_entry(url.c_str(), url.size() + 1, ORBEND_ENTRY_SERVER, nullptr);
    e->port = port;
    orbend_list_append(&o_->server_list, e);
    orbend_copy_to_current_entry(o_, e);
    o_->mutex.unlock();
    return e;
  }
  // Names in the persistent directory that begin with "orbend" (trust-anchor
  // files, the state file).
  std::vector<std::string> orbend_files() const {
    std::vector<std::string> out;
    std::string dir = root_.path("/var/tmp/orben");
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "orbend", 6) == 0)
          out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  orbend_t *o_ = nullptr;
  std::vector<orbend_vnf_entry_t *> owned_entries_;
  int (*saved_hook_)(void *, const char *, orbend_vnf_entry_t ***) = nullptr;
};

} // namespace tavix::orben_test

#endif
