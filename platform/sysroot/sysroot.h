/*
 * The system root: every fixed system path that is not in the management
 * socket library's path table ("/etc/tnp.hosts", "/usr/sbin/httpd", ...) is
 * resolved through here, under the directory named by $TAVIX_ROOT.
 * With TAVIX_ROOT unset or empty (or "/"), paths are returned unchanged, so a
 * real system sees its real files; tests and the demo point it at a temporary
 * directory so nothing touches the real /etc or /var.
 */
#ifndef TAVIX_PLATFORM_SYSROOT_H
#define TAVIX_PLATFORM_SYSROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The current root directory without a trailing slash, or "" when unset.
 * The string is valid until the next change of TAVIX_ROOT. */
const char *sysroot_dir(void);

/* Writes the resolved form of the absolute path into buf (size bytes).
 * Returns buf, or NULL with errno ENAMETOOLONG when it does not fit, or
 * EINVAL when path is NULL. A relative path is returned unchanged. */
char *sysroot_path(const char *path, char *buf, size_t size);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace tavix {
/* The resolved form of an absolute path, as a string. */
std::string sysroot_path(std::string_view path);
} // namespace tavix
#endif

#endif
