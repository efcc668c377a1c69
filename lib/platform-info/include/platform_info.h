/*
 * Platform identity: which product this process runs on, how its chassis,
 * multichassis system, cluster or virtual chassis is laid out, which routing
 * engine it is and what its mastership state is.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_PLATFORM_INFO_H
#define TAVIX_LIB_PLATFORM_INFO_PLATFORM_INFO_H

#include "interface_info.h"
#include "mchassis.h"
#include "nmchassis.h"
#include "product_info.h"
#include "qvt_hostname.h"
#include "qvt_sysctl.h"
#include "re_names.h"
#include "tnp.h"
#include "ui_names.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Test entry: forgets every cached answer (product row, chassis ids, names)
 * so that the next call reads the platform again. Not thread-safe: tests call
 * it between cases, with no other thread in the library. */
void platform_info_reset_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
