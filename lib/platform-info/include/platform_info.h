/*
 * Platform identity: which product this process runs on, how its chassis,
 * multichassis system, cluster or virtual chassis is laid out, which routing
 * engine it is and what its mastership state is.
 */
#ifndef TAVIX_PLATFORM_INFO_H
#define TAVIX_PLATFORM_INFO_H

#include "interface_info.h"
#include "mchassis.h"
#include "nmchassis.h"
#include "product_info.h"
#include "qvt_hostname.h"
#include "qvt_sysctl.h"
#include "re_names.h"
#include "tnp.h"
#include "ui_names.h"

#endif
