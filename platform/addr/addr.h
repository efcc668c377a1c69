/*
 * Address and name parsing: IPv4/IPv6 addresses and prefixes, MAC
 * addresses, delimited hex and decimal byte strings, Ethernet segment ids,
 * ISO addresses, prefixes and system ids, the ATM VPN probe, chassis
 * qualifiers and interface names, and the interface-alias map.
 * Stand-in for the platform's parsing library: it gives the flags, results
 * and texts the configuration library's converters rely on. Families use the
 * platform's numbers (2 IPv4, 28 IPv6); nothing here resolves names.
 * Every parser writes at most its stated buffer sizes and NUL-terminates
 * messages within errbuf_size.
 */
#ifndef TAVIX_PLATFORM_ADDR_H
#define TAVIX_PLATFORM_ADDR_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ADDR_AF_UNSPEC 0
#define ADDR_AF_INET 2
#define ADDR_AF_INET6 28

/* parse_ipaddr flags. */
#define PIA_PREFIX 0x1        /* a prefix type: "/length" allowed */
#define PIA_LEN_MANDATORY 0x2 /* "/length" required */
#define PIA_ALLOW_MASK 0x8    /* "/a.b.c.d" netmask accepted (IPv4) */
#define PIA_PREFIX_TYPE 0x10  /* set on every prefix type (no extra meaning) */
#define PIA_AREAID 0x20       /* a plain unsigned number is an IPv4 area id */
#define PIA_LEN_OPTIONAL 0x40 /* "/length" optional */
#define PIA_PREFIX_ONLY 0x80  /* host bits past the length must be clear */
#define PIA_MCAST_ONLY 0x100  /* only multicast addresses */
#define PIA_V4PREFIX 0x200    /* IPv4 prefix types (no extra meaning) */
#define PIA_NO_MARTIANS 0x400 /* refuse martian addresses */
#define PIA_UCAST_ONLY 0x800  /* only unicast addresses */

/* Parses an address of *family (0: either; written back). addr and mask get
 * the address bytes (4 or 16, network order; buffers of at least that size).
 * *has_length / *length: whether "/n" was given and its value; a prefix type
 * typed without one reports the full width (32 or 128) with *has_length 0.
 * *has_mask: a dotted netmask was given (mask filled).
 * Returns 0 for an address, -1 for a text that is no address (no message),
 * -2 for a faulty address (message in errbuf). */
int parse_ipaddr(int *family, const char *text, uint32_t flags, void *addr, int addr_size,
                 int *has_length, int *length, int *has_mask, void *mask, int mask_size,
                 char *errbuf, int errbuf_size);
/* Writes the address (with "/length" when has_length, "/netmask" when
 * has_mask). key_form: fixed-width text whose bytes sort like the addresses.
 * Returns the length written, or -1 when it does not fit or family is bad. */
int format_ipaddr(int family, const void *addr, int key_form, int has_length, int length,
                  int has_mask, const void *mask, char *dst, int dst_size);
/* Non-zero for a unicast address (not multicast, broadcast or unspecified). */
int parse_ipaddr_is_unicast(int family, const void *addr);

/* ATM VPN addresses: "atmvpn:" and 1..16 hex digits. */
int parse_is_atmvpn(const char *text, int flags);
int parse_atmvpn(const char *text, void *out, int out_size, char *errbuf, int errbuf_size);

/* ISO addresses: a 2-digit AFI then dot-separated 4-digit hex groups, the
 * last group may have 2 digits ("49.0001.1921.6800.1001.00"). An address
 * (address_not_prefix 1) needs area, system id and selector: 8..20 bytes. */
int parse_is_iso_addr(const char *text);
int parse_iso_addr(const char *text, int address_not_prefix, uint8_t *bytes, int *count,
                   uint32_t *word1, uint32_t *word2, char *errbuf, int errbuf_size);
int format_iso_addr(const uint8_t *bytes, int count, uint32_t word1, uint32_t word2, char *dst,
                    int dst_size);
/* ISO system ids: three 4-digit hex groups separated by ".". */
int parse_is_iso_sysid(const char *text);
int parse_iso_sysid(const char *text, uint8_t *bytes, int size, char *errbuf, int errbuf_size);
int format_iso_sysid(const uint8_t *bytes, char *dst, int dst_size);

/* MAC addresses: "x:x:x:x:x:x" (1-2 hex digits per byte), "xx-xx-..",
 * "xxxx.xxxx.xxxx"; kinds 1, 3, 5 accept "/length" (0..48); kinds 2, 3 refuse
 * multicast, 4, 5 require it. *flag: 1 when a length was given. */
int parse_mac_addr(const char *text, int kind, uint8_t *addr, int *prefix_len, uint8_t *flag,
                   char *errbuf, int errbuf_size);
int format_mac_addr(char *dst, int dst_size, const uint8_t *addr, int prefix_len, uint8_t flag);

/* count bytes as decimal numbers separated by "." / hex separated by ":". */
int parse_delim_dec_addr(const char *text, uint8_t *bytes, char *errbuf, int errbuf_size,
                         int count);
int parse_delim_hex_addr(const char *text, uint8_t *bytes, char *errbuf, int errbuf_size,
                         int count);
/* fmt 'd': decimal, 'x': two hex digits. Returns the length or -1. */
int format_delim_addr(char *dst, int dst_size, const uint8_t *bytes, int delim, int count, int fmt);

/* Ethernet segment id: 10 hex bytes separated by ":". */
int parse_esi(const char *text, uint8_t *bytes, char *errbuf, int errbuf_size, int flags);
int format_esi(char *dst, int dst_size, const uint8_t *bytes);

/* Chassis qualifier: up to four levels of letters followed by digits, joined
 * by "-" and ended by ":" ("sfc0-lcc1:ge-0/0/0"). Moves *text past it and
 * copies it into prefix (empty when none). Non-zero with a message for a
 * faulty qualifier. */
int parse_4_level_chassis(const char **text, char *prefix, int prefix_size, char *errbuf,
                          int errbuf_size, void *reserved);

/* Number values of an interface name part. */
#define PIF_ABSENT (-1)
#define PIF_QUERY (-2)    /* "?" */
#define PIF_WILDCARD (-3) /* "*" */
#define PIF_BRACKET (-4)  /* "[...]": a list or range the caller reads itself */

/* parse_interface flags. */
#define PIF_DEVICE 0x10    /* no unit */
#define PIF_ALLOW_ALL 0x20 /* the word "all" */
#define PIF_WILD 0x80      /* "*" and "?" for numbers */
/* Interface-range use: with PIF_WILD, a number may also be a bracketed text
 * of at most PIF_BRACKET_MAX characters without "/", "[" or "]" (PIF_BRACKET). */
#define PIF_IFRANGE 0x80000
#define PIF_BRACKET_MAX 99

typedef struct parse_interface_result {
  char pi_type[60]; /* interface type name as typed */
  int64_t pi_fpc;
  int64_t pi_pic;
  int64_t pi_port;
  int64_t pi_channels[8];
  int pi_nchannels;
  char pi_suffix[16];
  int64_t pi_unit;
} parse_interface_result_t;

/* Parses "type[-]fpc[/pic[/port]][:channel...][.unit]" (type: letters).
 * 0 with result filled, non-zero with a message when it is no name. */
int parse_interface(const char *text, uint32_t flags, uint32_t second_flags,
                    parse_interface_result_t *result, char *errbuf, int errbuf_size);

/* Interface aliases: lines "alias interface-name" in "/var/etc/if_alias_map"
 * (under the system root). */
int is_interface_alias(const char *text);
/* Translates an alias through the open map (rewound first): non-zero with
 * the interface name in buf when text is an alias. text and buf may alias. */
int ifalias_to_ifl(const char *text, char *buf, int size, int check_only, FILE *map);

#ifdef __cplusplus
}
#endif

#endif
