// The daemons' configuration as tests and the demo write it: the schema of
// every statement the gatekeeper and the provisioning client read (package
// "qkernel" at DDL_PACKAGE_QKERNEL_SEQUENCE), and a writer that turns
// configuration statements into a committed database file.
//
// Statements are the command-line "set" form, one per line (a line whose
// first word starts with '#' is a comment):
//   set system services web-management https port 8443
//   set services captive-portal interface ge-0/0/1.0
//   set system services web-management limits no-appweb
//   set system services web-management https no-system-generated-certificate
// Each word names a child of the node reached so far; a list is followed by
// its identifiers, an attribute by its value (a toggle takes none: its name
// sets it, its "no-" name stores it off). A value with blanks is written in
// double quotes; inside them \" \\ \n and \t stand for themselves.
//
// The writer builds a fresh file from the statements under a temporary name
// and renames it over the target, so a daemon that opens the configuration
// sees either the old or the new one, never a half-written file.
#ifndef TAVIX_TESTING_CONFIGDB_DAEMON_CONFIG_H
#define TAVIX_TESTING_CONFIGDB_DAEMON_CONFIG_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavix::testing {

// Daemons portiqd and orben; the statements of both daemons' configuration
// reads under veltrin-config (system, services, interfaces, chassis).
extern const char *const kDaemonSchema;

// System paths of the files (resolved under the system root).
inline constexpr const char *kSchemaFile = "/var/run/db/schema.db";
inline constexpr const char *kCommittedFile = "/var/run/db/veltrin.data";
inline constexpr const char *kPendingFile = "/var/run/db/veltrin.data+";
// The candidate database the management daemon edits (path_veltrin_db()).
inline constexpr const char *kCandidateFile = "/var/run/db/veltrin.db";

// Writes a schema database file from a description. Returns 0, or -1 with a
// message in *error.
int write_schema_file(const std::string &path, const char *description, std::string *error);

// Builds a configuration database at data_path (an absolute path) from
// statements, with the schema file at schema_path. Every daemon of the
// schema gets sequence word `sequence` and its notification bit, as after a
// commit that notified it; the package sequence of "qkernel" is recorded.
// Returns 0, or -1 with a message naming the statement in *error (the target
// is then left as it was).
int write_config_file(const std::string &schema_path, const std::string &data_path,
                      std::string_view statements, uint32_t sequence, std::string *error);

// The daemon sequence word a configuration file holds for a daemon, or 0
// when the file cannot be read (the schema must be open or openable at
// schema_path).
uint32_t config_file_sequence(const std::string &schema_path, const std::string &data_path,
                              const char *daemon);

// Splits a statement into words (quotes and escapes as above). Returns false
// on an unclosed quote.
bool split_statement(std::string_view line, std::vector<std::string> *words);

} // namespace tavix::testing

#endif
