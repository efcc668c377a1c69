/*
 * The test entry of the platform-identity library: every answer the library
 * caches (product row, capabilities, chassis, host name, internal-network
 * attributes, interface table) is forgotten, so the next query reads the
 * sysctl store and the platform files again. For tests that change the
 * platform between cases; a program never calls it.
 */
#ifndef TAVIX_PLATFORM_INFO_PLATFORM_INFO_TESTING_H
#define TAVIX_PLATFORM_INFO_PLATFORM_INFO_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every cached answer. */
void platform_info_reset_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
