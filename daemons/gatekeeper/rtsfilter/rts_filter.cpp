// Code generator and entry points of the routing-socket filter compiler. The
// generated parser calls the rts_gen_* functions as it recognises rules; each
// appends one instruction to the caller's buffer. Every node is kept on one
// list from the moment it is made until the parse ends, so a parse abandoned
// anywhere (syntax error, full buffer, failed allocation) frees them all.
// The state is process-wide, like the generated parser's: one parse at a time.
#include "rts_filter.h"

#include <tavix/base/write_all.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "rts_filter_impl.h"

extern "C" {
int yyrtsparse(void);
void yyrtsrestart(FILE *in);
int yyrtslex_destroy(void);
}

struct rts_node {
  rts_node_type rn_type;
  int64_t rn_insn;   // buffer offset of the instruction this node emitted; -1 none
  char *rn_text;     // token text (names, strings, addresses), NUL-terminated
  uint32_t rn_value; // numbers and keywords
  uint32_t rn_width; // addresses: operand width in 32-bit words
  rts_node *rn_left, *rn_right;
  rts_node *rn_all; // next node of this parse
};

namespace {

enum Kind : uint16_t {
  kMember = 1, // a later name of a member path
  kName = 9,   // the first name of a member path
  kNumber = 10,
  kOperator = 11,
  kString = 12,
  kContext = 13,
  kIpv4 = 14,
  kIpv6 = 15,
};

constexpr size_t kHeader = 16; // filter header and instruction header
constexpr size_t kMaxInstructions = 65534;

// Instruction header, host byte order.
struct insn_hdr_t {
  uint32_t ih_skip;       // left operand of && / ||: bytes to the operator
  uint32_t ih_skip_value; // 0 for &&, 1 for ||
  uint32_t ih_width;
  uint16_t ih_kind;
  uint16_t ih_length; // header plus payload
};
static_assert(sizeof(insn_hdr_t) == 16);
static_assert(offsetof(insn_hdr_t, ih_width) == 8);
static_assert(offsetof(insn_hdr_t, ih_kind) == 12);
static_assert(offsetof(insn_hdr_t, ih_length) == 14);

struct ParseState {
  uint8_t *buf = nullptr;
  size_t cap = 0;
  size_t used = kHeader; // filter header plus every instruction so far
  int errors = 0;
  bool full = false;   // "Insufficient parse buffer size!": abandon, -2
  bool failed = false; // out of memory: abandon
  // Member path in progress.
  int path_elements = 0;
  int last_member = 0; // 0 none, '.' or '-' (for "->")
  int64_t last_member_insn = -1;
  rts_node *nodes = nullptr;
};

ParseState g_rts;

constexpr size_t round16(size_t n) {
  return (n + 15) & ~size_t(15);
}

rts_node *new_node(rts_node_type type) {
  auto *n = static_cast<rts_node *>(std::calloc(1, sizeof(rts_node)));
  if (!n) {
    rts_report("Out of memory!\n");
    g_rts.failed = true;
    return nullptr;
  }
  n->rn_type = type;
  n->rn_insn = -1;
  n->rn_all = g_rts.nodes;
  g_rts.nodes = n;
  return n;
}

void release_nodes() {
  for (rts_node *n = g_rts.nodes, *next; n; n = next) {
    next = n->rn_all;
    std::free(n->rn_text);
    std::free(n);
  }
  g_rts.nodes = nullptr;
}

// Appends one instruction; its slot is its length raised to 16 and is zeroed
// past the payload. Returns the instruction's offset, or -1 when it does not
// fit (reported once; the parse is then abandoned).
int64_t emit(Kind kind, uint32_t width, const void *payload, size_t payload_len,
             size_t min_payload = 0) {
  const size_t body = payload_len < min_payload ? min_payload : payload_len;
  const size_t length = kHeader + body;
  if (length > UINT16_MAX) { // cannot be described by the 16-bit length
    rts_report("Filter length exceeds maximum size\n");
    g_rts.failed = true;
    return -1;
  }
  if (g_rts.full || g_rts.used > g_rts.cap || round16(length) > g_rts.cap - g_rts.used) {
    if (!g_rts.full)
      rts_report("Insufficient parse buffer size!\n");
    g_rts.full = true;
    return -1;
  }
  uint8_t *at = g_rts.buf + g_rts.used;
  std::memset(at, 0, round16(length));
  insn_hdr_t h{0, 0, width, kind, uint16_t(length)};
  std::memcpy(at, &h, sizeof h);
  if (payload_len)
    std::memcpy(at + kHeader, payload, payload_len);
  const int64_t off = int64_t(g_rts.used);
  g_rts.used += round16(length);
  return off;
}

void patch_u32(int64_t insn, size_t field_off, uint32_t v) {
  std::memcpy(g_rts.buf + insn + field_off, &v, sizeof v);
}

bool is_address(const rts_node *n) {
  return n->rn_type == RTS_N_IPV4 || n->rn_type == RTS_N_IPV6;
}

// A text payload with its NUL; names and "$" take at least a 4-byte field.
rts_node *emit_text(rts_node *n, Kind kind, size_t min_payload) {
  const size_t len = std::strlen(n->rn_text) + 1;
  n->rn_insn = emit(kind, 0, n->rn_text, len, min_payload);
  return n->rn_insn < 0 ? nullptr : n;
}

rts_node *emit_operator(rts_node *op) {
  uint32_t code = op->rn_value;
  const rts_node *addr = is_address(op->rn_right)  ? op->rn_right
                         : is_address(op->rn_left) ? op->rn_left
                                                   : nullptr;
  if (addr) {
    op->rn_width = addr->rn_width;
    const bool v6 = addr->rn_type == RTS_N_IPV6;
    if (code == RTS_OP_EQ)
      code = v6 ? RTS_OP_EQ_V6 : RTS_OP_EQ_V4;
    if (code == RTS_OP_NE)
      code = v6 ? RTS_OP_NE_V6 : RTS_OP_NE_V4;
  }
  op->rn_value = code;
  op->rn_insn = emit(kOperator, op->rn_width, &code, sizeof code);
  return op->rn_insn < 0 ? nullptr : op;
}

rts_node *new_operator(uint32_t code, rts_node *left, rts_node *right) {
  rts_node *op = new_node(RTS_N_OPER);
  if (!op)
    return nullptr;
  op->rn_value = code;
  op->rn_left = left;
  op->rn_right = right;
  return op;
}

void reset_path() {
  g_rts.path_elements = 0;
  g_rts.last_member = 0;
  g_rts.last_member_insn = -1;
}

int run_parse(FILE *in, void *buf, size_t size) {
  g_rts = ParseState{};
  g_rts.buf = static_cast<uint8_t *>(buf);
  g_rts.cap = buf ? size : 0;
  FILE *out = yyrtsout;
  yyrtsin = in;
  yyrtsrestart(in);
  const int rc = yyrtsparse();
  // Drop the scanner's buffers; that also clears its streams, so put them back.
  yyrtslex_destroy();
  yyrtsin = in;
  yyrtsout = out;
  release_nodes();
  if (g_rts.full)
    return RTS_FILTER_NOSPACE;
  if (g_rts.errors || rc != 0)
    return RTS_FILTER_ERRORS;
  return RTS_FILTER_OK;
}

} // namespace

extern "C" {

void rts_report(const char *msg) {
  std::fprintf(stderr, "%s \n", msg);
  g_rts.errors++;
}

rts_node_t *rts_scan_text(rts_node_type type, const char *text, size_t len) {
  rts_node *n = new_node(type);
  if (!n)
    return nullptr;
  if (!(n->rn_text = strndup(text, len))) {
    rts_report("Out of memory!\n");
    g_rts.failed = true;
    return nullptr;
  }
  return n;
}

rts_node_t *rts_scan_number(const char *digits) {
  rts_node *n = new_node(RTS_N_CONST);
  if (!n)
    return nullptr;
  // Signed decimal; values beyond 64 bits saturate instead of overflowing.
  n->rn_value = uint32_t(std::strtoll(digits, nullptr, 10));
  return n;
}

rts_node_t *rts_scan_ident(const char *text, size_t len, int *is_number) {
  static const struct {
    std::string_view name;
    uint32_t value;
  } keywords[] = {
      {"AF_INET", 2},           {"AF_INET6", 28},
      {"AF_ATM", 30},           {"AF_ROUTE", 17},
      {"AF_LINK", 18},          {"GENCFG_SDK_MAJOR_TYPE", 32768},
      {"MEM_1MB", 1048576},     {"RTM_ADD", 1},
      {"RTM_CHANGE", 2},        {"RTM_CLEAR", 6},
      {"RTM_DELETE", 3},        {"RTM_GET", 4},
      {"RTM_GETNEXT", 5},       {"GENCFG_TYPE_PUBLIC", 19},
      {"GENCFG_TOLVA_CFG", 21}, {"NULL", 0},
  };
  const std::string_view word(text, len);
  for (const auto &k : keywords) {
    if (k.name == word) {
      *is_number = 1;
      rts_node *n = new_node(RTS_N_CONST);
      if (n)
        n->rn_value = k.value;
      return n;
    }
  }
  *is_number = 0;
  return rts_scan_text(RTS_N_PATH, text, len);
}

rts_node_t *rts_gen_name(rts_node_t *name) {
  if (!name)
    return nullptr;
  const Kind kind = g_rts.path_elements == 0 ? kName : kMember;
  g_rts.path_elements++;
  return emit_text(name, kind, 4);
}

rts_node_t *rts_gen_context(rts_node_t *dollar) {
  if (!dollar)
    return nullptr;
  if (g_rts.path_elements != 0)
    rts_report("Parse error: Context operator can not be a field\n");
  g_rts.path_elements++;
  return emit_text(dollar, kContext, 4);
}

rts_node_t *rts_gen_member(rts_node_t *left, int arrow, rts_node_t *right) {
  if (!left || !right)
    return nullptr;
  rts_node *op = new_operator(RTS_OP_MEMBER, left, right);
  if (!op)
    return nullptr;
  // "a.b.c": the first "." becomes the left operand of the second one.
  if (!arrow && g_rts.last_member == '.')
    patch_u32(g_rts.last_member_insn, kHeader, RTS_OP_MEMBER_CHAIN);
  if (!emit_operator(op))
    return nullptr;
  g_rts.last_member = arrow ? '-' : '.';
  g_rts.last_member_insn = op->rn_insn;
  return op;
}

void rts_gen_path_end(void) {
  reset_path();
}

rts_node_t *rts_gen_number(rts_node_t *num) {
  if (!num)
    return nullptr;
  num->rn_insn = emit(kNumber, 0, &num->rn_value, sizeof num->rn_value);
  return num->rn_insn < 0 ? nullptr : num;
}

rts_node_t *rts_gen_string(rts_node_t *str) {
  if (!str)
    return nullptr;
  return emit_text(str, kString, 0);
}

rts_node_t *rts_gen_ipv4(rts_node_t *addr) {
  if (!addr)
    return nullptr;
  uint8_t a[4] = {};
  if (inet_pton(AF_INET, addr->rn_text, a) != 1)
    rts_report("Invalid ip prefix\n");
  addr->rn_width = 1;
  addr->rn_insn = emit(kIpv4, 1, a, sizeof a);
  return addr->rn_insn < 0 ? nullptr : addr;
}

rts_node_t *rts_gen_ipv6(rts_node_t *addr, rts_node_t *prefix) {
  if (!addr || !prefix)
    return nullptr;
  uint8_t a[16] = {};
  if (inet_pton(AF_INET6, addr->rn_text, a) != 1)
    rts_report("Invalid ipv6 prefix");
  const uint64_t bits = prefix->rn_value;
  addr->rn_width = bits == 0 ? 1 : uint32_t((bits + 31) / 32);
  addr->rn_insn = emit(kIpv6, addr->rn_width, a, sizeof a);
  return addr->rn_insn < 0 ? nullptr : addr;
}

rts_node_t *rts_gen_binop(rts_op code, rts_node_t *left, rts_node_t *right) {
  if (!left || !right)
    return nullptr;
  rts_node *op = new_operator(code, left, right);
  if (!op || !emit_operator(op))
    return nullptr;
  if (code == RTS_OP_AND || code == RTS_OP_OR) {
    // The left operand's root learns how far to skip when it decides the result.
    patch_u32(left->rn_insn, offsetof(insn_hdr_t, ih_skip), uint32_t(op->rn_insn - left->rn_insn));
    patch_u32(left->rn_insn, offsetof(insn_hdr_t, ih_skip_value), code == RTS_OP_OR ? 1 : 0);
  }
  return op;
}

rts_node_t *rts_gen_match(rts_node_t *left, rts_node_t *str) {
  if (!left || !str)
    return nullptr;
  if (!rts_gen_string(str))
    return nullptr;
  return rts_gen_binop(RTS_OP_MATCH, left, str);
}

int rts_gen_finish(rts_node_t *root) {
  if (!root)
    return 0;
  const size_t bytes = g_rts.used - kHeader;
  if (bytes > kMaxInstructions) {
    rts_report("Filter length exceeds maximum size\n");
    return 1;
  }
  const uint16_t len = uint16_t(bytes);
  std::memcpy(g_rts.buf + 14, &len, sizeof len);
  return 1;
}

int rts_filter_parse(const char *filename, void *buf, size_t size) {
  if (!filename)
    return run_parse(yyrtsin ? yyrtsin : stdin, buf, size);
  FILE *in = std::fopen(filename, "r");
  if (!in) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "Failed to open file, errno = %d\n", errno);
    rts_report(msg);
    return RTS_FILTER_NOINPUT;
  }
  FILE *saved = yyrtsin;
  int rc = run_parse(in, buf, size);
  std::fclose(in);
  yyrtsin = saved;
  return rc;
}

int rts_filter_parse_string(const char *expr, void *buf, size_t size) {
  if (size == 0)
    return RTS_FILTER_ERRORS;
  if (!expr)
    expr = "";
  const size_t len = std::strlen(expr);
  if (len >= RTS_FILTER_MAX_STRING) {
    rts_report("Filter too long\n");
    return RTS_FILTER_NOINPUT;
  }
  // The text goes through a pipe so that the scanner reads it like any stream;
  // it is shorter than any pipe buffer, so the write cannot block.
  int fds[2];
  if (pipe(fds) != 0) {
    rts_report("Error creating pipe\n");
    return RTS_FILTER_NOINPUT;
  }
  bool written = tavix::base::write_all(fds[1], expr, len);
  close(fds[1]);
  if (!written) {
    close(fds[0]);
    rts_report("Error writing to pipe\n");
    return RTS_FILTER_NOINPUT;
  }
  FILE *in = fdopen(fds[0], "r");
  if (!in) {
    close(fds[0]);
    rts_report("Error creating pipe\n");
    return RTS_FILTER_NOINPUT;
  }
  FILE *saved = yyrtsin;
  int rc = run_parse(in, buf, size);
  std::fclose(in);
  yyrtsin = saved;
  return rc;
}

} // extern "C"
