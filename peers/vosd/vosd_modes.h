// Modes of the management-daemon stand-in beside its daemon mode: the XML
// API a web-management task talks to, and the driver of portiqd's management
// socket that the daemon uses after a page's login.
#ifndef TAVIX_PEERS_VOSD_VOSD_MODES_H
#define TAVIX_PEERS_VOSD_VOSD_MODES_H

#include "mgmt_sock.h"

// "vosd --xml-api": reads <rpc> requests on standard input until its end,
// logs each one verbatim to "<root>/var/log/vosd-xml.log" and answers each
// from the scenario "<root>/etc/vosd-xml.scenario". Returns the exit status.
//
// Scenario lines (first match wins; '#' starts a comment):
//   KEY reply TEXT           <rpc-reply>TEXT</rpc-reply>
//   KEY error TEXT           an error reply with the message TEXT
//   KEY run-command CMD ARG  a run-command reply (arguments split on blanks)
//   KEY raw TEXT             TEXT as it stands (for malformed replies)
//   KEY delay SECONDS ACTION ...  waits (scaled by the time seam), then ACTION
// "\n" in TEXT stands for a line end. KEY matches when the request contains it. Without a match the
// answer is an error reply naming the request's first element.
int vosd_xml_mode(int argc, char **argv);

// "vosd -ZS xml-commit-unattended FILE": the unattended commit of an XML
// configuration file. Prints a commit result holding "commit-success" and
// ends with 0 when xmllint accepts the file; otherwise prints an error
// (<xnm:error>) and ends with 1. Each call appends "FILE commit-success" or
// "FILE error" to "<root>/var/log/vosd-commit.log".
int vosd_unattended_commit(int argc, char **argv);

// "vosd --portiqd LINE...": sends each line to portiqd's management socket
// and prints each reply on standard output. Returns 0 when every line got a
// reply, 1 otherwise.
int vosd_driver_mode(int argc, char **argv);

// Sends one line to portiqd's management socket and appends the reply lines
// (without line ends, each followed by "\n") to *reply. Returns 0, or -1 when
// the socket cannot be reached or no complete reply came in time.
#include <string>
int vosd_portiqd_command(const std::string &line, std::string *reply);

// Daemon command "web-management login user U session-id S [from F]": the
// page's login, recorded with portiqd; the reply lines are relayed.
int vosd_web_login(mgmt_sock_t *msp, ms_parse_state_t *mps, char *rest);

#endif
