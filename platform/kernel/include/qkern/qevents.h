/*
 * Kernel events of the platform kernel that modules follow through the
 * event handlers of kern/eventhandler.h:
 *  - "tnp_nbr_tbl_change" (argument, add flag, neighbour MAC, TNP address,
 *    interface index): a TNP neighbour appeared (add 1) or went (add 0);
 *  - "mastership_change" (argument, mastership: 1 master): this RE's TNP
 *    mastership changed.
 * The kernel (and tests) fire them with EVENTHANDLER_INVOKE.
 */
#ifndef TAVIX_QKERN_QEVENTS_H
#define TAVIX_QKERN_QEVENTS_H

#include <stdint.h>

#include <kern/eventhandler.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tnp_nbr_tbl_change_fn)(void *arg, int add, const uint8_t *mac, uint32_t l3_addr,
                                      uint32_t ifd_idx);
typedef void (*mastership_change_fn)(void *arg, int mastership);
EVENTHANDLER_DECLARE(tnp_nbr_tbl_change, tnp_nbr_tbl_change_fn);
EVENTHANDLER_DECLARE(mastership_change, mastership_change_fn);

#ifdef __cplusplus
}
#endif

#endif
