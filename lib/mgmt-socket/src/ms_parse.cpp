// Command-table parser: global prefixes, the table walk, help listings and
// key-value arguments. A line is parsed in place; the parse state is fresh for
// every line, and the argument tree it may hold is freed once the handler
// has returned, so no command leaves memory behind.
#include "mgmt_sock.h"
#include "ms_parse.h"

#include "compat.h"
#include "name_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

struct Prefix {
  const char *word;
  size_t len;
  uint32_t flag;
};

constexpr Prefix ms_parse_prefixes[] = {
    {"help", 4, MS_PARSE_HELP},
    {"scc-context", 11, MS_PARSE_SCC_CONTEXT},
    {"lcc-context", 11, MS_PARSE_LCC_CONTEXT},
};

constexpr size_t kKeyvalMax = 1023; // characters of a rest of line scanned for arguments
constexpr size_t kValueMax = 1024;  // unescaped value buffer
constexpr int kHelpWidth = 20;

ms_pre_parse_handler_t pre_parse_hook = nullptr;

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_sep(char c) {
  return c == ' ' || c == '\t';
}

// Takes the next word of *cursor: terminates it in place and leaves *cursor
// after the one separator that follows it (NULL when nothing follows).
char *take_word(char **cursor) {
  char *p = *cursor;
  *cursor = nullptr;
  if (p == nullptr)
    return nullptr;
  while (is_sep(*p))
    ++p;
  if (*p == '\0')
    return nullptr;
  char *word = p;
  while (*p != '\0' && !is_sep(*p))
    ++p;
  if (*p != '\0') {
    *p = '\0';
    if (p[1] != '\0')
      *cursor = p + 1;
  }
  return word;
}

const ms_parse_entry_t *find_entry(const ms_parse_entry_t *table, const char *word) {
  for (const ms_parse_entry_t *e = table; e->mpe_name != nullptr; ++e)
    if (strcasecmp(e->mpe_name, word) == 0)
      return e;
  return nullptr;
}

const ms_parse_entry_t *end_entry(const ms_parse_entry_t *table) {
  const ms_parse_entry_t *e = table;
  while (e->mpe_name != nullptr)
    ++e;
  return e;
}

void unrecognized(mgmt_sock_t *msp) {
  ms_peer_send_reply(msp, 500, 0, "Unrecognized command");
}

void list_help(mgmt_sock_t *msp, const ms_parse_entry_t *table) {
  int width = kHelpWidth;
  const ms_parse_entry_t *last = nullptr;
  for (const ms_parse_entry_t *e = table; e->mpe_name != nullptr; ++e) {
    if (e->mpe_help == nullptr)
      continue;
    width = std::max(width, static_cast<int>(std::strlen(e->mpe_name)) + 2);
    last = e;
  }
  for (const ms_parse_entry_t *e = table; e->mpe_name != nullptr; ++e)
    if (e->mpe_help != nullptr)
      ms_peer_send_reply(msp, 200, e != last, "%-*s %s", width, e->mpe_name, e->mpe_help);
}

void free_state_args(ms_parse_state_t *mps) {
  ms_parse_free_args(mps->mps_args);
  mps->mps_args = nullptr;
}

// A word that matched nothing, or the end of the line inside a table: the
// table's end entry decides.
int table_default(mgmt_sock_t *msp, ms_parse_state_t *mps, const ms_parse_entry_t *table,
                  char *rest) {
  const ms_parse_entry_t *end = end_entry(table);
  if (end->mpe_handler == nullptr) {
    unrecognized(msp);
    return 0;
  }
  mps->mps_subcode = end->mpe_code;
  int r = end->mpe_handler(msp, mps, rest);
  free_state_args(mps);
  return r;
}

int end_of_input(mgmt_sock_t *msp, ms_parse_state_t *mps, const ms_parse_entry_t *table) {
  if (mps->mps_prefix_flags & MS_PARSE_HELP) {
    list_help(msp, table);
    return 0;
  }
  return table_default(msp, mps, table, nullptr);
}

} // namespace

extern "C" {

name_tree *ms_parse_keyval_args(const char *text) {
  if (text == nullptr)
    return nullptr;
  char buf[kKeyvalMax + 1];
  strlcpy(buf, text, sizeof buf);
  auto *tree = static_cast<name_tree_t *>(std::malloc(sizeof(name_tree_t)));
  if (tree == nullptr)
    return nullptr;
  name_tree_init(tree);
  char *p = buf;
  bool ok = true;
  while (ok) {
    char *q = p;
    while (is_space(*q))
      ++q;
    if (*q == '\0') {
      ok = q == p && p == buf; // empty text keeps the empty tree; trailing blanks do not
      break;
    }
    char *eq = std::strchr(q, '=');
    if (eq == nullptr) {
      ok = false;
      break;
    }
    char *kend = eq;
    while (kend > q && is_space(kend[-1]))
      --kend;
    if (kend == q) {
      ok = false; // no key before the "="
      break;
    }
    *kend = '\0';
    char *v = eq + 1;
    while (is_space(*v))
      ++v;
    if (*v != '"') {
      ok = false;
      break;
    }
    // The value ends at the first quote not escaped. A backslash escapes the
    // one character after it, as the unescaping below reads it, so an escaped
    // backslash before a quote leaves that quote closing the value.
    char *start = ++v;
    while (*v != '\0' && *v != '"')
      v += v[0] == '\\' && v[1] != '\0' ? 2 : 1;
    if (*v != '"') {
      ok = false; // no closing quote
      break;
    }
    *v = '\0';
    char value[kValueMax];
    strunescape(value, start, sizeof value);
    char *copy = strdup(value);
    if (copy == nullptr) {
      ok = false;
      break;
    }
    if (name_tree_add(tree, q, reinterpret_cast<uintptr_t>(copy)) == nullptr)
      std::free(copy); // a repeated key keeps its first value
    p = v + 1;
    if (*p == '\0')
      break;
  }
  if (!ok) {
    ms_parse_free_args(tree);
    return nullptr;
  }
  return tree;
}

void ms_parse_free_args(name_tree *args) {
  if (args == nullptr)
    return;
  for (name_tree_node_t *n = name_tree_next_node(args, nullptr); n != nullptr;
       n = name_tree_next_node(args, n))
    std::free(reinterpret_cast<void *>(n->nn_data));
  name_tree_destroy(args);
  std::free(args);
}

int ms_parse_substring(mgmt_sock_t *msp, ms_parse_state_t *mps, char *line,
                       const ms_parse_entry_t *table) {
  if (mps == nullptr || table == nullptr) {
    unrecognized(msp);
    return 0;
  }
  const ms_parse_entry_t *tbl = table;
  char *rest = line;
  char *word = take_word(&rest);
  if (word == nullptr)
    return end_of_input(msp, mps, tbl);
  for (;;) {
    const ms_parse_entry_t *e = find_entry(tbl, word);
    if (e == nullptr) {
      if (rest != nullptr)
        word[std::strlen(word)] = ' '; // the word and the rest form one string again
      return table_default(msp, mps, tbl, word);
    }
    mps->mps_subcode = e->mpe_code;
    if (e->mpe_subtable != nullptr) {
      if (mps->mps_depth < MS_PARSE_MAX_DEPTH)
        mps->mps_path[mps->mps_depth++] = e->mpe_code;
      word = take_word(&rest);
      if (word != nullptr) {
        tbl = e->mpe_subtable;
        continue;
      }
      if (mps->mps_prefix_flags & MS_PARSE_HELP) {
        list_help(msp, e->mpe_subtable);
        return 0;
      }
      if (e->mpe_handler != nullptr) {
        int r = e->mpe_handler(msp, mps, nullptr);
        free_state_args(mps);
        return r;
      }
      free_state_args(mps);
      return end_of_input(msp, mps, e->mpe_subtable);
    }
    // A leaf.
    if (mps->mps_prefix_flags & MS_PARSE_HELP) {
      ms_peer_send_reply(msp, 200, 0, "%-20s %s", e->mpe_name,
                         e->mpe_help != nullptr ? e->mpe_help : "");
      return 0;
    }
    if (mps->mps_keyval == 1 && rest != nullptr) {
      free_state_args(mps);
      mps->mps_args = ms_parse_keyval_args(rest);
    }
    if (e->mpe_handler == nullptr) {
      // Not allowed in a table; answered as a line that ends in this table.
      free_state_args(mps);
      return end_of_input(msp, mps, tbl);
    }
    int r = e->mpe_handler(msp, mps, rest);
    free_state_args(mps);
    return r;
  }
}

int ms_parse_line_ex(mgmt_sock_t *msp, char *line, const ms_parse_entry_t *table, void *arg,
                     const char *session_id, int keyval) {
  ms_parse_state_t st;
  std::memset(&st, 0, sizeof st);
  st.mps_keyval = keyval;
  st.mps_arg = arg;
  strlcpy(st.mps_session_id, session_id != nullptr ? session_id : "", sizeof st.mps_session_id);
  bool scanning = line != nullptr;
  while (scanning) {
    scanning = false;
    for (const Prefix &p : ms_parse_prefixes) {
      if (strncasecmp(line, p.word, p.len) != 0)
        continue;
      char c = line[p.len];
      if (c == '\0') {
        st.mps_prefix_flags |= p.flag;
        line = nullptr;
      } else if (is_space(c)) {
        st.mps_prefix_flags |= p.flag;
        line += p.len;
        while (is_space(*line))
          ++line;
        scanning = true;
      }
      break; // a word followed by anything else is no prefix: scanning ends
    }
  }
  if (pre_parse_hook != nullptr)
    pre_parse_hook(msp, &st, line);
  int r = ms_parse_substring(msp, &st, line, table);
  free_state_args(&st);
  return r;
}

int ms_parse_line(mgmt_sock_t *msp, char *line, const ms_parse_entry_t *table, void *arg,
                  const char *session_id) {
  return ms_parse_line_ex(msp, line, table, arg, session_id, 0);
}

ms_pre_parse_handler_t ms_register_pre_parse_handler(ms_pre_parse_handler_t hook) {
  pre_parse_hook = hook;
  return hook;
}

uint32_t ms_parse_get_subcode(const ms_parse_state_t *mps) {
  return mps != nullptr ? mps->mps_subcode : 0;
}

const char *ms_parse_get_arg_str(const ms_parse_state_t *mps, const char *key) {
  if (mps == nullptr || key == nullptr || mps->mps_args == nullptr)
    return nullptr;
  name_tree_node_t *n = name_tree_lookup(mps->mps_args, key);
  return n != nullptr ? reinterpret_cast<const char *>(n->nn_data) : nullptr;
}

int ms_parse_has_arg(const ms_parse_state_t *mps, const char *key) {
  return ms_parse_get_arg_str(mps, key) != nullptr ? 1 : 0;
}

long ms_parse_get_arg_int(const ms_parse_state_t *mps, const char *key) {
  const char *v = ms_parse_get_arg_str(mps, key);
  return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
}

unsigned long ms_parse_get_arg_uint(const ms_parse_state_t *mps, const char *key) {
  const char *v = ms_parse_get_arg_str(mps, key);
  return v != nullptr ? std::strtoul(v, nullptr, 10) : 0;
}

} // extern "C"
