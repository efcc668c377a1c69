// Containers, lists, instances, leaf lists and markers: the per-handle frame
// stack, the transition table that decides what an open, close or value does
// in the current state, and one table row per frame kind saying what its open
// and close write in each style.
// Invariant: frame 0 is the base frame; h->top indexes the top frame. Closes
// that leave their frame in place (sdparams) never stall a loop: every unwind
// walks frame indexes downwards once.
#include <cstdio>
#include <string>

#include "vyo_private.h"

namespace tavix::vyo {
namespace {

constexpr const char *kStateNames[] = {
    "init",          "open_container", "close_container", "open_list",       "close_list",
    "open_instance", "close_instance", "open_leaf_list",  "close_leaf_list", "discarding",
    "marker",        "emit",           "emit_leaf_list",  "finish",
};

bool style_xml(vyo_handle_t *h) {
  return h->style == VYO_STYLE_XML;
}
bool style_json(vyo_handle_t *h) {
  return h->style == VYO_STYLE_JSON;
}
bool style_enc(vyo_handle_t *h) {
  return h->style == VYO_STYLE_ENCODER;
}

// The four kinds of frame an open pushes, and what an open or close of each
// writes in each style: one row per kind, read by open_frame and close_frame.
enum KindId : uint8_t { K_CONTAINER, K_LIST, K_INSTANCE, K_LEAF_LIST };

// Which JSON outer brace an open writes first when none is written yet.
// A leaf list opened first writes the same brace as a container or list, so
// that a version set before is not lost.
enum JsonBrace : uint8_t {
  JB_NONE, // none: instances never write it (their list normally has)
  JB_FULL, // indented, followed by the pending "__version" member
};

struct Kind {
  unsigned k_state;   // state of the frame the open pushes
  const char *k_noun; // "NULL passed for <noun> name"
  bool k_list;        // FR_LIST frame: no XML element, closes check list-ness
  unsigned k_open_op; // encoder operations
  unsigned k_close_op;
  char k_json_open; // JSON brackets
  char k_json_close;
  bool k_json_named; // "name": before the bracket (instances are anonymous)
  JsonBrace k_json_brace;
  bool k_json_member;     // a pending "not-first" is taken before the separator and
                          // the parent marked as holding a member; a leaf list does
                          // neither (push still takes a pending "not-first")
  bool k_json_end_nl;     // closing down to the base frame ends the document line
  bool k_enc_close_first; // the encoder hears the close before the frame is popped
};

constexpr Kind kKinds[] = {
    {.k_state = S_OPEN_CONTAINER,
     .k_noun = "container",
     .k_list = false,
     .k_open_op = VYO_OP_OPEN_CONTAINER,
     .k_close_op = VYO_OP_CLOSE_CONTAINER,
     .k_json_open = '{',
     .k_json_close = '}',
     .k_json_named = true,
     .k_json_brace = JB_FULL,
     .k_json_member = true,
     .k_json_end_nl = true,
     .k_enc_close_first = false},
    {.k_state = S_OPEN_LIST,
     .k_noun = "list",
     .k_list = true,
     .k_open_op = VYO_OP_OPEN_LIST,
     .k_close_op = VYO_OP_CLOSE_LIST,
     .k_json_open = '[',
     .k_json_close = ']',
     .k_json_named = true,
     .k_json_brace = JB_FULL,
     .k_json_member = true,
     .k_json_end_nl = false,
     .k_enc_close_first = false},
    {.k_state = S_OPEN_INSTANCE,
     .k_noun = "instance",
     .k_list = false,
     .k_open_op = VYO_OP_OPEN_INSTANCE,
     .k_close_op = VYO_OP_CLOSE_INSTANCE,
     .k_json_open = '{',
     .k_json_close = '}',
     .k_json_named = false,
     .k_json_brace = JB_NONE,
     .k_json_member = true,
     .k_json_end_nl = false,
     .k_enc_close_first = false},
    {.k_state = S_OPEN_LEAF_LIST,
     .k_noun = "list",
     .k_list = true,
     .k_open_op = VYO_OP_OPEN_LEAF_LIST,
     .k_close_op = VYO_OP_CLOSE_LEAF_LIST,
     .k_json_open = '[',
     .k_json_close = ']',
     .k_json_named = true,
     .k_json_brace = JB_FULL,
     .k_json_member = false,
     .k_json_end_nl = false,
     .k_enc_close_first = true},
};
static_assert(kKinds[K_CONTAINER].k_state == S_OPEN_CONTAINER &&
              kKinds[K_LIST].k_state == S_OPEN_LIST &&
              kKinds[K_INSTANCE].k_state == S_OPEN_INSTANCE &&
              kKinds[K_LEAF_LIST].k_state == S_OPEN_LEAF_LIST);

// The kind of a frame pushed by an open; null for markers and the base frame.
const Kind *kind_of_state(unsigned state) {
  for (const Kind &k : kKinds)
    if (k.k_state == state)
      return &k;
  return nullptr;
}

bool grow_stack(vyo_handle_t *h) {
  if (h->stack && h->top + 1 < h->nframes)
    return true;
  int want = h->nframes + kFrameGrowth;
  auto *s = static_cast<Frame *>(mem_realloc(h->stack, sizeof(Frame) * size_t(want)));
  if (!s) {
    complain(h, "vyo_depth_check: out of memory (%d)", want);
    return false;
  }
  memset(static_cast<void *>(s + h->nframes), 0, sizeof(Frame) * size_t(want - h->nframes));
  h->stack = s;
  h->nframes = want;
  return true;
}

// Copies name into the slot's store, growing it when too small; the stored
// name, or null when the store cannot grow.
char *store_name(Frame &f, const char *name) {
  size_t n = strlen(name) + 1;
  if (n > f.fr_cap) {
    size_t want = n < 32 ? 32 : n;
    auto *p = static_cast<char *>(mem_realloc(f.fr_store, want));
    if (!p)
      return nullptr;
    f.fr_store = p;
    f.fr_cap = want;
  }
  memcpy(f.fr_store, name, n);
  return f.fr_store;
}

// Fills the frame above the top and makes it the top; the stack has room.
void place_frame(vyo_handle_t *h, unsigned state, const char *name, uint32_t flags) {
  Frame &f = h->stack[h->top + 1];
  f.fr_flags = flags;
  f.fr_state = state;
  f.fr_name = store_name(f, name ? name : "failure");
  f.fr_keys = nullptr;
  h->top++;
}

// A pending "not-first" marks the top frame as already holding a member.
void take_not_first(vyo_handle_t *h) {
  if (h->flags & VYOF_NOT_FIRST) {
    h->stack[h->top].fr_flags |= FR_HAS_MEMBER;
    h->flags &= ~VYOF_NOT_FIRST;
  }
}

// Containers and instances indent in every style but text and HTML; lists and
// leaf lists only in JSON, where the bracket is a level of its own.
void push(vyo_handle_t *h, const Kind &k, const char *name, uint32_t flags) {
  if (!grow_stack(h))
    return;
  if (h->flags & VYOF_DTRT)
    flags |= FR_DTRT;
  take_not_first(h);
  place_frame(h, k.k_state, name, flags);
  bool text_like = h->style == VYO_STYLE_TEXT || h->style == VYO_STYLE_HTML;
  if (k.k_list ? style_json(h) : !text_like)
    h->depth++;
}

// Pops the top frame; false when nothing was popped.
bool pop(vyo_handle_t *h, const char *name, bool list_close, bool depth_drop) {
  if (h->top <= 0) {
    if (!(h->flags & VYOF_IGNORE_CLOSE))
      complain(h, "close with empty stack: '%s'", name ? name : "");
    return false;
  }
  Frame &f = h->stack[h->top];
  if (h->flags & VYOF_WARN) {
    if (name && f.fr_name && strcmp(name, f.fr_name) != 0) {
      complain(h, "incorrect close: '%s' .vs. '%s'", name, f.fr_name);
      return false;
    }
    if (bool(f.fr_flags & FR_LIST) != list_close) {
      complain(h, "list close on list confict: '%s'", name ? name : "");
      return false;
    }
  }
  if (f.fr_keys)
    mem_free(f.fr_keys);
  f.fr_name = f.fr_keys = nullptr; // the store stays with the slot
  f.fr_flags = 0;
  f.fr_state = 0;
  h->top--;
  if (depth_drop && h->depth > 0)
    h->depth--;
  return true;
}

// The name a close uses: the given one, else the top frame's.
const char *close_name(vyo_handle_t *h, const char *name) {
  if (name)
    return name;
  if (h->top > 0) {
    Frame &f = h->stack[h->top];
    if (f.fr_name)
      return f.fr_name;
    if (!(f.fr_flags & FR_DTRT))
      complain(h, "missing name without 'dtrt' mode");
  }
  return "failure";
}

void json_sep(vyo_handle_t *h) {
  if (h->stack[h->top].fr_flags & FR_HAS_MEMBER)
    h->data.append((h->flags & VYOF_PRETTY) ? ",\n" : ", ", 2);
}

void json_outer_brace(vyo_handle_t *h, JsonBrace how) {
  if (how == JB_NONE || (h->flags & VYOF_NO_TOP) || (h->iflags & IF_TOP_WRITTEN))
    return;
  write_indent(h);
  h->data.putc('{');
  write_nl(h);
  h->iflags |= IF_TOP_WRITTEN;
  if (h->version) {
    write_indent(h);
    h->data.append("\"__version\": \"");
    json_string_append(h->data, h->version);
    h->data.append("\", ");
    write_nl(h);
    mem_free(h->version);
    h->version = nullptr;
  }
}

void xml_start_tag(vyo_handle_t *h, const char *name) {
  write_indent(h);
  h->data.putc('<');
  escape_append(h, h->data, name, strlen(name), 0);
  if (h->attrs.len()) {
    h->data.append(h->attrs.base, h->attrs.len());
    h->attrs.rewind();
  }
  h->data.putc('>');
  write_nl(h);
}

void xml_end_tag(vyo_handle_t *h, const char *name) {
  write_indent(h);
  h->data.append("</");
  escape_append(h, h->data, name, strlen(name), 0);
  h->data.putc('>');
  write_nl(h);
}

// Writes the opening of a frame of kind k in the handle's style and pushes it;
// the encoder's result, else 0.
int open_frame(vyo_handle_t *h, const Kind &k, const char *name, uint32_t flags) {
  if (!name) {
    complain(h, "NULL passed for %s name", k.k_noun);
    name = "failure";
  }
  int rc = 0;
  if (style_json(h)) {
    if (k.k_json_member)
      take_not_first(h);
    json_outer_brace(h, k.k_json_brace);
    json_sep(h);
    write_indent(h);
    if (k.k_json_named) {
      h->data.putc('"');
      escape_append(h, h->data, name, strlen(name), 0);
      h->data.append("\": ");
    }
    h->data.putc(k.k_json_open);
    write_nl(h);
    if (k.k_json_member)
      h->stack[h->top].fr_flags |= FR_HAS_MEMBER;
  } else if (style_xml(h)) {
    if (!k.k_list)
      xml_start_tag(h, name);
  } else if (style_enc(h)) {
    rc = encoder_op(h, k.k_open_op, name, nullptr);
  }
  push(h, k, name, (k.k_list ? FR_LIST : 0) | flags);
  return rc;
}

// Pops the top frame as kind k (the caller's choice, not the frame's) and
// writes its closing; the encoder's result, else 0. Sdparams leaves
// containers and instances open.
int close_frame(vyo_handle_t *h, const Kind &k, const char *name) {
  if (!k.k_list && h->style == VYO_STYLE_SDPARAMS)
    return 0;
  // name may be the frame's own: pop leaves it in the slot's store, which
  // only the next open at this depth overwrites.
  const char *copy = close_name(h, name);
  if (style_xml(h)) {
    bool tagged = !k.k_list;
    if (pop(h, copy, k.k_list, tagged) && tagged)
      xml_end_tag(h, copy);
    return 0;
  }
  if (style_json(h)) {
    // A list breaks the line before its bracket only after a member,
    // and does so before the pop is checked.
    if (k.k_list && h->top > 0 && (h->stack[h->top].fr_flags & FR_HAS_MEMBER))
      write_nl(h);
    if (!pop(h, copy, k.k_list, true))
      return 0;
    if (!k.k_list)
      write_nl(h);
    write_indent(h);
    h->data.putc(k.k_json_close);
    if (k.k_json_end_nl && h->top == 0)
      h->data.putc('\n');
    h->stack[h->top].fr_flags |= FR_HAS_MEMBER;
    return 0;
  }
  if (style_enc(h)) {
    // The encoder may open frames again before it is done with the name.
    std::string keep(copy);
    copy = keep.c_str();
    if (k.k_enc_close_first) {
      int rc = encoder_op(h, k.k_close_op, copy, nullptr);
      pop(h, copy, k.k_list, false);
      return rc;
    }
    if (!pop(h, copy, k.k_list, false))
      return 0;
    return encoder_op(h, k.k_close_op, copy, nullptr);
  }
  pop(h, copy, k.k_list, false);
  return 0;
}

// Closes frames from the top down to frame 'to' (inclusive), each by its kind.
void unwind_to(vyo_handle_t *h, int to) {
  for (int i = h->top; i >= to && i > 0; i--) {
    if (i > h->top)
      i = h->top;
    if (i < to || i <= 0)
      break;
    unsigned state = h->stack[i].fr_state;
    int rc = 0;
    if (const Kind *k = kind_of_state(state)) {
      rc = close_frame(h, *k, nullptr);
    } else if (state == S_MARKER && i == h->top) {
      uint32_t bits = h->stack[i].fr_flags & FR_MARKER_MASK;
      Frame &f = h->stack[i];
      mem_free(f.fr_keys);
      f.fr_name = f.fr_keys = nullptr;
      f.fr_flags = 0;
      f.fr_state = 0;
      h->top--;
      h->stack[h->top].fr_flags |= bits;
    }
    if (rc < 0)
      complain(h, "close %d failed: %d", int(state), rc);
  }
}

bool names_match(const char *want, const char *have) {
  return !want || !have || strcmp(want, have) == 0;
}

int search_close(vyo_handle_t *h, unsigned op, unsigned want_state, const char *name) {
  const char *opname = state_name(op);
  if (h->top <= 0) {
    complain(h, "vyo_%s can't find match for '%s'", opname, name ? name : "");
    return 0;
  }
  for (int i = h->top; i > 0; i--) {
    Frame &f = h->stack[i];
    if (f.fr_state == S_MARKER && want_state != S_MARKER) {
      if (name) {
        complain(h, "close (vyo_%s) fails at marker '%s'; not found '%s'", opname, f.fr_name, name);
        return 0;
      }
      complain(h, "close stops at marker '%s'", f.fr_name);
      unwind_to(h, i);
      return 0;
    }
    if (f.fr_state == want_state && names_match(name, f.fr_name)) {
      unwind_to(h, i);
      return 0;
    }
  }
  complain(h, "vyo_%s can't find match for '%s'", opname, name ? name : "");
  return 0;
}

unsigned current_state(vyo_handle_t *h) {
  for (int i = h->top; i > 0; i--)
    if (h->stack[i].fr_state != S_MARKER)
      return h->stack[i].fr_state;
  return S_INIT;
}

// One step of a transition.
enum Act : uint8_t {
  A_NONE,          // nothing
  A_OPEN,          // open a frame of the kind, by the given name
  A_CLOSE,         // close the top frame as the kind, by the given name
  A_CLOSE_TOP,     // close the top frame as the kind, by its own name
  A_SEARCH,        // close down to the nearest open frame of the kind and name
  A_IGNORE,        // nothing of the kind can be open yet: complain only
  A_NEXT_INSTANCE, // close the open instance; above a marker, open a list instead
};

struct Step {
  Act s_act;
  KindId s_kind;
};

// What one operation does in one state: when m_fenced, a marker on top of the
// stack refuses it (-1); else m_first runs, then m_then unless m_first failed.
struct Move {
  bool m_fenced;
  Step m_first;
  Step m_then;
};

constexpr Step nothing{A_NONE, K_CONTAINER};
constexpr Step ignored{A_IGNORE, K_CONTAINER};
constexpr Step next_instance{A_NEXT_INSTANCE, K_INSTANCE};
constexpr Step opens(KindId k) {
  return {A_OPEN, k};
}
constexpr Step closes(KindId k) {
  return {A_CLOSE, k};
}
constexpr Step closes_top(KindId k) {
  return {A_CLOSE_TOP, k};
}
constexpr Step searches(KindId k) {
  return {A_SEARCH, k};
}
constexpr Move go(Step first, Step then = nothing) {
  return {false, first, then};
}
constexpr Move fenced(Step first, Step then = nothing) {
  return {true, first, then};
}

// Rows: the state of the top frame that is not a marker. Columns: operations.
constexpr unsigned kRowStates[] = {S_INIT, S_OPEN_CONTAINER, S_OPEN_LIST, S_OPEN_INSTANCE,
                                   S_OPEN_LEAF_LIST};
constexpr unsigned kColumnOps[] = {
    S_OPEN_CONTAINER, S_CLOSE_CONTAINER, S_OPEN_LIST,       S_CLOSE_LIST, S_OPEN_INSTANCE,
    S_CLOSE_INSTANCE, S_OPEN_LEAF_LIST,  S_CLOSE_LEAF_LIST, S_EMIT,       S_EMIT_LEAF_LIST};
constexpr size_t kColumns = sizeof(kColumnOps) / sizeof(kColumnOps[0]);

// A list or leaf list that cannot hold what comes next is closed first
// (closes_top); the open or close asked for follows unless that failed.
constexpr Move kMoves[][kColumns] = {
    {
        // init
        go(opens(K_CONTAINER)),               // open_container
        go(closes(K_CONTAINER)),              // close_container
        go(opens(K_LIST)),                    // open_list
        go(searches(K_LIST)),                 // close_list
        go(opens(K_LIST), opens(K_INSTANCE)), // open_instance
        go(ignored),                          // close_instance
        go(opens(K_LEAF_LIST)),               // open_leaf_list
        go(ignored),                          // close_leaf_list
        go(nothing),                          // emit
        go(opens(K_LEAF_LIST)),               // emit_leaf_list
    },
    {
        // open_container
        go(opens(K_CONTAINER)),               // open_container
        fenced(searches(K_CONTAINER)),        // close_container
        go(opens(K_LIST)),                    // open_list
        go(searches(K_LIST)),                 // close_list
        go(opens(K_LIST), opens(K_INSTANCE)), // open_instance
        fenced(searches(K_INSTANCE)),         // close_instance
        go(opens(K_LEAF_LIST)),               // open_leaf_list
        fenced(searches(K_LEAF_LIST)),        // close_leaf_list
        go(nothing),                          // emit
        go(opens(K_LEAF_LIST)),               // emit_leaf_list
    },
    {
        // open_list
        fenced(closes_top(K_LIST), opens(K_CONTAINER)), // open_container
        fenced(searches(K_CONTAINER)),                  // close_container
        fenced(closes_top(K_LIST), opens(K_LIST)),      // open_list
        fenced(searches(K_LIST)),                       // close_list
        go(opens(K_INSTANCE)),                          // open_instance
        fenced(searches(K_INSTANCE)),                   // close_instance
        fenced(closes_top(K_LIST), opens(K_LEAF_LIST)), // open_leaf_list
        fenced(searches(K_LEAF_LIST)),                  // close_leaf_list
        fenced(closes_top(K_LIST)),                     // emit
        go(nothing),                                    // emit_leaf_list
    },
    {
        // open_instance
        go(opens(K_CONTAINER)),               // open_container
        fenced(searches(K_CONTAINER)),        // close_container
        go(opens(K_LIST)),                    // open_list
        go(searches(K_LIST)),                 // close_list
        go(next_instance, opens(K_INSTANCE)), // open_instance
        fenced(closes(K_INSTANCE)),           // close_instance
        go(opens(K_LEAF_LIST)),               // open_leaf_list
        fenced(searches(K_LEAF_LIST)),        // close_leaf_list
        go(nothing),                          // emit
        go(opens(K_LEAF_LIST)),               // emit_leaf_list
    },
    {
        // open_leaf_list; one leaf list giving way to another is closed as a list
        fenced(closes_top(K_LEAF_LIST), opens(K_CONTAINER)),    // open_container
        fenced(closes_top(K_LEAF_LIST), searches(K_CONTAINER)), // close_container
        fenced(closes_top(K_LEAF_LIST), opens(K_LIST)),         // open_list
        go(searches(K_LIST)),                                   // close_list
        fenced(closes_top(K_LEAF_LIST), opens(K_INSTANCE)),     // open_instance
        fenced(closes_top(K_LEAF_LIST), searches(K_INSTANCE)),  // close_instance
        fenced(closes_top(K_LIST), opens(K_LEAF_LIST)),         // open_leaf_list
        fenced(closes(K_LEAF_LIST)),                            // close_leaf_list
        fenced(closes_top(K_LEAF_LIST)),                        // emit
        go(nothing),                                            // emit_leaf_list
    },
};
static_assert(sizeof(kMoves) / sizeof(kMoves[0]) == sizeof(kRowStates) / sizeof(kRowStates[0]));

// Row and column of each state and operation number (-1 outside the table),
// so that a transition finds its move without searching.
struct MoveIndex {
  int8_t row[S_FINISH + 1];
  int8_t col[S_FINISH + 1];
  constexpr MoveIndex() : row(), col() {
    for (unsigned i = 0; i <= S_FINISH; i++)
      row[i] = col[i] = -1;
    for (size_t r = 0; r < sizeof(kRowStates) / sizeof(kRowStates[0]); r++)
      row[kRowStates[r]] = int8_t(r);
    for (size_t c = 0; c < kColumns; c++)
      col[kColumnOps[c]] = int8_t(c);
  }
};
constexpr MoveIndex kMoveIndex;

// States (bit per state number) in which S_EMIT has nothing to do; a value
// in one of them skips the transition (render.cpp).
constexpr uint32_t emit_idle_states() {
  uint32_t bits = 0;
  for (size_t r = 0; r < sizeof(kRowStates) / sizeof(kRowStates[0]); r++) {
    const Move &m = kMoves[r][kMoveIndex.col[S_EMIT]];
    if (!m.m_fenced && m.m_first.s_act == A_NONE && m.m_then.s_act == A_NONE)
      bits |= 1u << kRowStates[r];
  }
  return bits;
}
static_assert((emit_idle_states() & (1u << S_MARKER)) == 0);

// Values run S_EMIT transitions without their name (render.cpp): no move
// of that column may use it.
constexpr bool emit_moves_ignore_name() {
  for (const auto &row : kMoves) {
    const Move &m = row[kMoveIndex.col[S_EMIT]];
    for (Act a : {m.m_first.s_act, m.m_then.s_act})
      if (a != A_NONE && a != A_CLOSE_TOP)
        return false;
  }
  return true;
}
static_assert(emit_moves_ignore_name());

// The move for op in state; null for a pair outside the table.
const Move *find_move(unsigned state, unsigned op) {
  if (state > S_FINISH || op > S_FINISH)
    return nullptr;
  int r = kMoveIndex.row[state], c = kMoveIndex.col[op];
  return r < 0 || c < 0 ? nullptr : &kMoves[r][c];
}

int run_step(vyo_handle_t *h, Step s, unsigned op, const char *name, uint32_t flags, bool marker) {
  const Kind &k = kKinds[s.s_kind];
  // Opens and closes alternate in a list of instances: they are tested
  // before the jump on the action, which alternation makes hard to predict.
  if (s.s_act == A_OPEN)
    return open_frame(h, k, name, flags);
  if (s.s_act == A_CLOSE)
    return close_frame(h, k, name);
  switch (s.s_act) {
  case A_NONE:
    return 0;
  case A_OPEN:
    return open_frame(h, k, name, flags);
  case A_CLOSE:
    return close_frame(h, k, name);
  case A_CLOSE_TOP:
    return close_frame(h, k, nullptr);
  case A_SEARCH:
    return search_close(h, op, k.k_state, name);
  case A_IGNORE:
    complain(h, "vyo_%s ignored when called from initial state ('%s')", state_name(op),
             name ? name : "(unknown)");
    return 0;
  case A_NEXT_INSTANCE:
    return marker ? open_frame(h, kKinds[K_LIST], name, flags)
                  : close_frame(h, kKinds[K_INSTANCE], nullptr);
  }
  return 0;
}

} // namespace

const uint32_t kEmitIdleStates = emit_idle_states();

const char *state_name(unsigned state) {
  return state < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[state] : "unknown";
}

int transition(vyo_handle_t *h, unsigned op, const char *name, uint32_t flags) {
  // The top frame's state, unless it is a marker (then the search below it).
  unsigned top_state = h->top > 0 ? h->stack[h->top].fr_state : unsigned(S_INIT);
  bool marker = top_state == S_MARKER;
  unsigned state = marker ? current_state(h) : top_state;
  const Move *m = find_move(state, op);
  if (!m) {
    complain(h, "unknown transition: (%u -> %u)", state, op);
    return 0;
  }
  if (m->m_fenced && marker) {
    complain(h, "marker '%s' prevents transition from %s to %s", h->stack[h->top].fr_name,
             state_name(state), state_name(op));
    return -1;
  }
  int rc = m->m_first.s_act == A_NONE ? 0 : run_step(h, m->m_first, op, name, flags, marker);
  if (rc >= 0 && m->m_then.s_act != A_NONE)
    rc = run_step(h, m->m_then, op, name, flags, marker);
  if (rc >= 0 && (h->flags & VYOF_FLUSH) && flush_handle(h) < 0)
    rc = -1;
  return rc;
}

int open_marker(vyo_handle_t *h, const char *name) {
  if (!grow_stack(h))
    return 0;
  place_frame(h, S_MARKER, name, h->stack[h->top].fr_flags & FR_MARKER_MASK);
  return 0;
}

int close_marker(vyo_handle_t *h, const char *name) {
  for (int i = h->top; i > 0; i--) {
    Frame &f = h->stack[i];
    if (f.fr_state == S_MARKER && names_match(name, f.fr_name)) {
      unwind_to(h, i);
      return 0;
    }
  }
  complain(h, "vyo_%s can't find match for '%s'", "marker", name ? name : "");
  return 0;
}

void unwind_all(vyo_handle_t *h) {
  unwind_to(h, 1);
}

void free_frames(Frame *stack, int top, int nframes) {
  for (int i = 0; i < nframes; i++) {
    if (i <= top)
      mem_free(stack[i].fr_keys);
    mem_free(stack[i].fr_store);
  }
}

} // namespace tavix::vyo

using namespace tavix::vyo;

namespace {
int op_call(vyo_handle_t *h, unsigned op, const char *name, uint32_t flags) {
  return transition(get_handle(h), op, name, flags);
}
} // namespace

extern "C" {

int vyo_open_container_h(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_OPEN_CONTAINER, name, 0);
}
int vyo_open_container(const char *name) noexcept {
  return op_call(nullptr, S_OPEN_CONTAINER, name, 0);
}
int vyo_open_container_hd(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_OPEN_CONTAINER, name, FR_DTRT);
}
int vyo_open_container_d(const char *name) noexcept {
  return op_call(nullptr, S_OPEN_CONTAINER, name, FR_DTRT);
}
int vyo_close_container_h(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_CLOSE_CONTAINER, name, 0);
}
int vyo_close_container(const char *name) noexcept {
  return op_call(nullptr, S_CLOSE_CONTAINER, name, 0);
}
int vyo_close_container_hd(vyo_handle_t *h) noexcept {
  return op_call(h, S_CLOSE_CONTAINER, nullptr, 0);
}
int vyo_close_container_d(void) noexcept {
  return op_call(nullptr, S_CLOSE_CONTAINER, nullptr, 0);
}
int vyo_open_list_h(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_OPEN_LIST, name, 0);
}
int vyo_open_list(const char *name) noexcept {
  return op_call(nullptr, S_OPEN_LIST, name, 0);
}
int vyo_open_list_hd(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_OPEN_LIST, name, FR_DTRT);
}
int vyo_open_list_d(const char *name) noexcept {
  return op_call(nullptr, S_OPEN_LIST, name, FR_DTRT);
}
int vyo_close_list_h(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_CLOSE_LIST, name, 0);
}
int vyo_close_list(const char *name) noexcept {
  return op_call(nullptr, S_CLOSE_LIST, name, 0);
}
int vyo_close_list_hd(vyo_handle_t *h) noexcept {
  return op_call(h, S_CLOSE_LIST, nullptr, 0);
}
int vyo_close_list_d(void) noexcept {
  return op_call(nullptr, S_CLOSE_LIST, nullptr, 0);
}
int vyo_open_instance_h(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_OPEN_INSTANCE, name, 0);
}
int vyo_open_instance(const char *name) noexcept {
  return op_call(nullptr, S_OPEN_INSTANCE, name, 0);
}
int vyo_open_instance_hd(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_OPEN_INSTANCE, name, FR_DTRT);
}
int vyo_open_instance_d(const char *name) noexcept {
  return op_call(nullptr, S_OPEN_INSTANCE, name, FR_DTRT);
}
int vyo_close_instance_h(vyo_handle_t *h, const char *name) noexcept {
  return op_call(h, S_CLOSE_INSTANCE, name, 0);
}
int vyo_close_instance(const char *name) noexcept {
  return op_call(nullptr, S_CLOSE_INSTANCE, name, 0);
}
int vyo_close_instance_hd(vyo_handle_t *h) noexcept {
  return op_call(h, S_CLOSE_INSTANCE, nullptr, 0);
}
int vyo_close_instance_d(void) noexcept {
  return op_call(nullptr, S_CLOSE_INSTANCE, nullptr, 0);
}

int vyo_open_marker_h(vyo_handle_t *h, const char *name) noexcept {
  return open_marker(get_handle(h), name);
}
int vyo_open_marker(const char *name) noexcept {
  return open_marker(get_handle(nullptr), name);
}
int vyo_close_marker_h(vyo_handle_t *h, const char *name) noexcept {
  return close_marker(get_handle(h), name);
}
int vyo_close_marker(const char *name) noexcept {
  return close_marker(get_handle(nullptr), name);
}

void vyo_dump_stack(vyo_handle_t *h) noexcept {
  h = get_handle(h);
  fprintf(stderr, "Stack dump:\n");
  for (int i = 1; i <= h->top; i++) {
    const Frame &f = h->stack[i];
    fprintf(stderr, "   [%d] %s '%s' [%x]\n", i, state_name(f.fr_state),
            f.fr_name ? f.fr_name : "--", f.fr_flags);
  }
}

} // extern "C"
