// The option language: ":letters" and comma-separated words with optional
// "=value", applied by the program, by LIBVYO_OPTIONS at handle set-up and by
// "--libvyo" arguments. A failed word is reported and skipped; what was applied
// before it stays.
#include <cstdlib>
#include <string>
#include <string_view>

#include "vyo_private.h"

namespace tavix::vyo {
namespace {

// Pairs an option word with the flag bit it sets; option_flag walks the table until it reaches the
// entry whose name is null.
struct OptionWord {
  const char *name;
  uint64_t flag;
};

// Looked up by prefix in this order: "p" is "pretty", "no" is "no-humanize".
constexpr OptionWord kOptionWords[] = {
    {"color", VYOF_COLOR},
    {"columns", VYOF_COLUMNS},
    {"dtrt", VYOF_DTRT},
    {"flush", VYOF_FLUSH},
    {"ignore-close", VYOF_IGNORE_CLOSE},
    {"info", VYOF_INFO},
    {"keys", VYOF_KEYS},
    {"log-gettext", VYOF_LOG_GETTEXT},
    {"log-syslog", VYOF_LOG_SYSLOG},
    {"no-humanize", VYOF_NO_HUMANIZE},
    {"no-locale", VYOF_NO_LOCALE},
    {"no-retain", VYOF_NO_RETAIN},
    {"no-top", VYOF_NO_TOP},
    {"not-first", VYOF_NOT_FIRST},
    {"pretty", VYOF_PRETTY},
    {"retain", VYOF_RETAIN},
    {"underscores", VYOF_UNDERSCORES},
    {"units", VYOF_UNITS},
    {"warn", VYOF_WARN},
    {"warn-xml", VYOF_WARN_XML},
    {"xpath", VYOF_XPATH},
    {nullptr, 0},
};

// A name's position here is the value that vyo_set_style_name stores in h->style, so the order
// matters.
constexpr const char *kStyleNames[] = {"text", "xml", "json", "html", "sdparams", "encoder"};

int style_by_name(std::string_view name) {
  // The bound of 6 is the number of names in kStyleNames and must change along with that array.
  for (int i = 0; i < 6; i++)
    if (name == kStyleNames[i])
      return i;
  return -1;
}

// Strips only spaces and tabs, not other whitespace.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Returns the flag of the first entry, in table order, whose name begins with the word, or 0 when
// none does. For example, "u" gives underscores rather than units, "w" gives warn, and "warn-"
// gives warn-xml. A word longer than every name it starts with never matches.
uint64_t option_flag(std::string_view word) {
  word = trim(word);
  for (const OptionWord *o = kOptionWords; o->name; o++)
    if (std::string_view(o->name).substr(0, word.size()) == word)
      return o->flag;
  return 0;
}

// Each letter either ORs in a flag or sets the style, so a later style letter wins (":XJ" gives
// JSON). Unknown letters are ignored, and the result is always 0. For ":i12P", the 'i' reads the
// digits 1 and 2 into an indent of 12, then the loop moves on to 'P'. An 'i' with no digits after
// it leaves indent_step unchanged.
int letter_options(vyo_handle_t *h, const char *p) {
  for (; *p; p++) {
    switch (*p) {
    case 'F':
      h->flags |= VYOF_FLUSH_LINE;
      break;
    case 'H':
      h->style = VYO_STYLE_HTML;
      break;
    case 'I':
      h->flags |= VYOF_INFO;
      break;
    case 'J':
      h->style = VYO_STYLE_JSON;
      break;
    case 'P':
      h->flags |= VYOF_PRETTY;
      break;
    case 'T':
      h->style = VYO_STYLE_TEXT;
      break;
    case 'U':
      h->flags |= VYOF_UNITS;
      break;
    case 'W':
      h->flags |= VYOF_WARN;
      break;
    case 'X':
      h->style = VYO_STYLE_XML;
      break;
    case 'c':
      h->flags |= VYOF_COLOR;
      break;
    case 'f':
      h->flags |= VYOF_FLUSH;
      break;
    case 'g':
      h->flags |= VYOF_LOG_GETTEXT;
      break;
    case 'k':
      h->flags |= VYOF_KEYS;
      break;
    case 'n':
      h->flags |= VYOF_NO_HUMANIZE;
      break;
    case 'u':
      h->flags |= VYOF_UNDERSCORES;
      break;
    case 'x':
      h->flags |= VYOF_XPATH;
      break;
    case 'i':
      if (p[1] >= '0' && p[1] <= '9') {
        unsigned v = 0;
        while (p[1] >= '0' && p[1] <= '9') {
          v = v * 10 + unsigned(p[1] - '0');
          // Clamping each time a digit is added keeps v from overflowing, so a long digit run ends
          // at 0xffff.
          if (v > 0xffff)
            v = 0xffff;
          p++;
        }
        h->indent_step = uint16_t(v);
      }
      break;
    default:
      break;
    }
  }
  return 0;
}

} // namespace
} // namespace tavix::vyo

using namespace tavix::vyo;

extern "C" {

// Accepts any of the six names, "encoder" included. On a null or unknown name it returns -1 and
// leaves the style as it was.
int vyo_set_style_name(vyo_handle_t *h, const char *name) noexcept {
  h = get_handle(h);
  if (!name)
    return -1;
  int s = style_by_name(name);
  if (s < 0)
    return -1;
  h->style = uint16_t(s);
  return 0;
}

// Splits the text at commas into "word" or "word=value" items. Style names are collected, and only
// the first one is applied, after the loop. A word that is not a style and not "colors" is tried
// as a flag prefix before the fixed words below. An unknown word or a failed encoder makes the
// result -1. A missing value is only complained about.
int vyo_set_options(vyo_handle_t *h, const char *text) noexcept {
  h = get_handle(h);
  if (!text)
    return 0;
  if (*text == ':')
    return letter_options(h, text + 1);

  int rc = 0;
  int style = -1;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

    std::string_view word = item, value;
    bool has_value = false;
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      word = item.substr(0, eq);
      value = item.substr(eq + 1);
      has_value = true;
    }
    std::string w(word), v(value);

    if (w == "colors")
      continue;
    int s = style_by_name(w);
    // Excluding "encoder" lets "encoder=name" reach the encoder branch below. Any value given with
    // another style name is ignored.
    if (s >= 0 && s != VYO_STYLE_ENCODER) {
      if (style < 0)
        style = s;
      else
        vyo_warnx("ignoring multiple styles: '%s'", w.c_str());
      continue;
    }
    // An empty item, such as the one in "xml,,pretty", gets flag 0 and ends up reported as
    // unknown.
    uint64_t flag = w.empty() ? 0 : option_flag(w);
    if (flag) {
      h->flags |= flag;
      continue;
    }
    if (w == "no-color") {
      h->flags &= ~VYOF_COLOR;
    } else if (w == "indent") {
      // atoi yields 0 for non-numeric text, and the cast keeps only the low 16 bits:
      // "indent=70000" gives 4464, where the letter form clamps to 0xffff.
      if (has_value)
        h->indent_step = uint16_t(atoi(v.c_str()));
      else
        complain(h, "missing value for indent option");
    } else if (w == "encoder") {
      if (has_value) {
        if (vyo_encoder_init(h, v.c_str()) < 0) {
          complain(h, "encoder not found: %s", v.c_str());
          rc = -1;
        }
      } else {
        complain(h, "missing value for encoder option");
      }
    } else {
      vyo_warnx("unknown libvyo option value: '%s'", w.c_str());
      rc = -1;
    }
  }
  if (style > 0)
    h->style = uint16_t(style);
  return rc;
}

// Names the program after the last path component of argv[0]. It then removes each "--libvyo"
// argument, along with the separate value that follows the bare form, compacting argv in place,
// and returns the new count. On an error it returns -1 with argv already partly compacted.
int vyo_parse_args(int argc, char **argv) noexcept {
  if (argc <= 0 || !argv)
    return argc;
  if (argv[0]) {
    const char *slash = strrchr(argv[0], '/');
    vyo_set_program(slash ? slash + 1 : argv[0]);
  }
  // out is the next slot to keep an argument in, and argv[0] always stays.
  int out = 1;
  for (int i = 1; i < argc; i++) {
    char *arg = argv[i];
    if (!arg || strncmp(arg, "--libvyo", 8) != 0) {
      argv[out++] = arg;
      continue;
    }
    const char *tail = arg + 8;
    const char *opts = nullptr;
    if (*tail == '\0') {
      if (i + 1 >= argc || !argv[i + 1]) {
        vyo_warnx("missing libvyo option");
        return -1;
      }
      opts = argv[++i];
    } else if (*tail == '=') {
      opts = tail + 1;
    } else if (*tail == ':') {
      // Keeping the ':' makes vyo_set_options read "--libvyo:XP" as the letter form ":XP".
      opts = tail;
    } else if (strcmp(tail, "-check") == 0) {
      exit(121);
    } else {
      vyo_warnx("unknown libvyo option: '%s'", arg);
      return -1;
    }
    if (vyo_set_options(nullptr, opts) < 0)
      return -1;
  }
  // The kept arguments are ended with a null only when at least one argument was removed.
  if (out < argc)
    argv[out] = nullptr;
  return out;
}

} // extern "C"
