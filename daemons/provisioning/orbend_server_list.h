// orben's server tree: the configured servers, the ones redirect
// information added below them, and the current server taken from it
// (server_list.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_SERVER_LIST_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_SERVER_LIST_H

#include <stddef.h>
#include "orbend.h"

namespace tavix::orben {

// ---- server list -----------------------------------------------------------------
void orbend_list_init(orbend_server_list_t *list);
void orbend_list_append(orbend_server_list_t *list, orbend_server_entry_t *e);
orbend_server_entry_t *orbend_allocate_server_entry(const char *url, size_t len, int kind,
                                                    orbend_server_entry_t *parent);
void orbend_free_server_entry(orbend_server_entry_t *e);
void orbend_delete_server_list(orbend_server_list_t *list);
int is_orbend_entry_equal_to_url(const orbend_server_entry_t *e, const char *url, long port,
                                 const char *parent_url);
int orbend_find_server_entry_in_list(orbend_server_list_t *list, const char *url, long port,
                                     const char *parent_url, orbend_server_entry_t **found);
int orbend_find_server_entry_with_name(const char *url, long port, const char *parent_url,
                                       orbend_server_entry_t **found);
// Makes e the current server (URL, parent URL, port, a copy of its trust
// anchor). Caller holds the mutex.
void orbend_copy_to_current_entry(orbend_t *o, orbend_server_entry_t *e) TAVIX_REQUIRES(o->mutex);
// Clears the current server (URLs, port, trust anchor). Caller holds mutex.
void orbend_clear_current(orbend_t *o) TAVIX_REQUIRES(o->mutex);
int orbend_get_next_server(void);
int orbend_get_first_server_url(char *url, char *parent_url, long *port, size_t size);
// Copies the URI postfix (the default when none is configured) into buf.
const char *orbend_get_uri_postfix(char *buf, size_t size);
// Copies the certificate-authority file name into buf.
const char *orbend_get_ca_cert_file(char *buf, size_t size);

} // namespace tavix::orben

#endif
