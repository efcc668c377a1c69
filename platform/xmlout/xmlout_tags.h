/*
 * More XML output helpers of the management daemon: the UI tag table that
 * names reply elements, the success tag, XML errors with their source, XML
 * text escaping and unescaping, and the seconds attribute of a time element.
 * All output goes through the send method of xmlout.h, one line per call.
 */
#ifndef TAVIX_PLATFORM_XMLOUT_TAGS_H
#define TAVIX_PLATFORM_XMLOUT_TAGS_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The UI tag table: element names by tag number; NULL where no name is
 * given. Entries the daemons use: */
#define ODL_UI_TAG_COUNT 2048
#define ODL_TAG_TASK_INFORMATION 66 /* background-task reply */
#define ODL_TAG_TASK 68             /* one task of a status listing */
#define ODL_TAG_EXIT_STATUS 454
#define ODL_TAG_END_TIME 456
#define ODL_TAG_IDLE_TIMEOUT 622
#define ODL_TAG_TASK_COMMAND 1028
#define ODL_TAG_TASK_RESULT 1036
#define ODL_TAG_TASK_STATE 1040
#define ODL_TAG_TASK_USER 1042
#define ODL_TAG_START_TIME 1344
#define ODL_TAG_TASK_ID 1462
#define ODL_TAG_USER_NAME 1544
#define ODL_TAG_WEB_SESSION 1652 /* a web-management login */
extern const char *odl_ui_tags[ODL_UI_TAG_COUNT];
/* The name of tag number tag, or "unknown-tag" when it has none. */
const char *xml_ui_tag(int tag);

/* The namespace of the management system's XML schema, for the attribute of
 * replies that carry one. */
#define XML_SCHEMA_NAMESPACE "http://xml.tavix.net/tavix-system"

/* Sends the success tag "<success/>". Returns xml_send's result. */
int xml_send_success(void *peer);
/* Sends an XML error from source (the daemon's name, e.g. "httpd") with a
 * printf-formatted message (escaped). Returns xml_send's result (<0 on
 * error). */
int xml_send_error(void *peer, const char *source, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Sends "<tag>text</tag>" with the text escaped; attrs (or NULL) go into the
 * start tag as they stand. */
int xml_send_element(void *peer, const char *tag, const char *attrs, const char *text);

/* Escapes <, >, &, " and ' of src into dst (size bytes, always terminated,
 * cut at a whole character reference). Returns dst. */
char *xml_escape(char *dst, size_t size, const char *src);
/* Replaces the five predefined entities and decimal / hexadecimal character
 * references (code points 1..127 only) in place; anything else stays as it
 * stands. Returns s (NULL stays NULL). */
char *xml_unescape(char *s);
/* Writes the attribute text ' tavix:seconds="N"' of time t into buf (size
 * bytes). Returns buf. */
char *xml_attr_seconds(char *buf, size_t size, time_t t);

#ifdef __cplusplus
}
#endif

#endif
