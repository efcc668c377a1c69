/*
 * The SNMP trap request of the utility library compiled into portiqd.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_SNMP_TRAP_H
#define TAVIX_DAEMONS_GATEKEEPER_SNMP_TRAP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the SNMP agent's daemon "snmpd" to send the trap name with the
 * variable bindings (NULL: none), through mgmt_cmd_daemon. Unless no_capture
 * is set, the answer's text is captured (at most 1023 characters) and the
 * previous XML send method is restored afterwards. Returns the capture
 * buffer (empty with no_capture), valid until the next call, or NULL when
 * the command failed or a name or bindings hold a CR or LF (nothing is sent
 * then). Not re-entrant. */
char *snmp_ms_trap_api(const char *name, const char *bindings, int no_capture);

#ifdef __cplusplus
}
#endif

#endif
