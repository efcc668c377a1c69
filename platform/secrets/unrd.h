/*
 * Encoding of stored secrets. "$9$" is a reversible, keyless obfuscation
 * (stored configurations rely on reading it back anywhere); "$8$" is real
 * encryption: AES-256-GCM under a key derived with PBKDF2-HMAC-SHA256 from the
 * master password (a NULL password derives from the empty one), with a random
 * salt and nonce, so a wrong password or any change of the text fails to
 * decode. Both forms write only characters of unrd_alphabet after the prefix.
 * Plain texts pass through caller buffers only; every internal buffer that held
 * one is wiped before it is released.
 */
#ifndef TAVIX_PLATFORM_UNRD_H
#define TAVIX_PLATFORM_UNRD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 64 characters that may follow "$9$" (NUL-terminated). */
extern const char unrd_alphabet[65];

/* Decodes a "$9$" text into dst (size bytes). dst, or NULL when the text is
 * no valid "$9$" form or the plain text does not fit. */
char *unrd_decode(const char *text, char *dst, size_t size);
/* Encodes plain into the "$9$" form. dst, or NULL when it does not fit. */
char *unrd_encode_obfuscated(const char *plain, char *dst, size_t size);
/* Decodes a "$8$" text made under password (NULL: none). Non-zero with the
 * plain text in dst on success; 0 otherwise (dst emptied). */
int unrd_decode_password(const char *password, const char *text, char *dst, size_t size);
/* Encrypts plain under password into the "$8$" form. dst, or NULL. */
char *unrd_encode_password(const char *password, const char *plain, char *dst, size_t size);

#ifdef __cplusplus
}
#endif

#endif
