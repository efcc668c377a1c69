// orben's application of the onboarding data: configuration entries, the
// unattended commit, the pre- and post-scripts and the program runner they
// use (apply.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_APPLY_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_APPLY_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "orbend.h"

namespace tavix::orben {

// ---- configuration and script application ------------------------------------------
// Runs argv[0] (a system path, resolved under the root) with argv, without a
// shell. Its standard output goes to stdout_fd when that is >= 0, else it is
// read line by line (at most 255 characters a line) into on_line until
// on_line returns false. With input, the program's standard input carries
// that text (a secret passes there, never in argv, which every
// local user can read). The exit status (128 + signal for a killed
// program), or -1 when it cannot be started (127 when exec failed).
int orbend_run_program(const std::vector<std::string> &argv,
                       const std::function<bool(const std::string &)> &on_line, int stdout_fd = -1,
                       const std::string *input = nullptr);
// Removes every blank and space character of text in place; 0.
int orbend_strip_all_spaces_in_script_XMLtag(char *text);
// The load operation of a configuration node into out (10 bytes): its
// "config-load-operation" attribute, else the answer's configuration
// handling, else "merge"; blanks removed, at most 9 characters, empty when
// the word fails the command-safety check.
#define ORBEND_CONF_OP_LEN 10
void orbend_get_config_op(xmlNode *node, char *out);
// A new entry with copies of the three texts, or NULL when name or
// operation is missing or empty.
orbend_vnf_entry_t *orbend_create_vnf_conf_entry(const char *config, const char *name,
                                                 const char *conf_op);
// Applies the entries in order through slot 2 (the first failure stops the
// walk), then calls slot 11 with 1. 1 when all applied and slot 11 agreed.
int orbend_apply_config_entries(void);
// The device route: the entry's configuration through slot 6. Non-zero on success.
int orbend_apply_config_to_local_os(orbend_vnf_entry_t *entry);
int orbend_apply_config_precheck(orbend_vnf_entry_t *entry);
// The guest route: a load through the command-line program. 1, or 0.
int orbend_apply_config_to_vm(orbend_vnf_entry_t *entry);
// The management daemon's unattended commit of an XML file: 1 on
// "commit-success", else 0.
int orbend_config_commit_internal(const char *path);
// Decodes the Base64 text into the file at path (a system path, resolved
// under the root; made afresh, mode 0500 once decoded). 0 on success or when
// text is NULL; -1 when the temporary file cannot be made or the decoder
// fails (no target is left then).
int orbend_server_resp_script_decode(const char *text, const char *path);
// Run the decoded script through slot 16 and notify the server; true when
// there was none or it returned 0.
bool orbend_execute_pre_script(void);
bool orbend_execute_post_script(void);

} // namespace tavix::orben

#endif
