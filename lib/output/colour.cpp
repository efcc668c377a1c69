// Colour fields: the effects and colours of a handle, rendered as escape
// sequences in text and as colour classes in HTML; other styles ignore them.
#include <string_view>

#include "convert_internal.h"

namespace tavix::vyo {

namespace {
constexpr const char *kColourNames[] = {"default", "black",   "red",  "green", "yellow",
                                        "blue",    "magenta", "cyan", "white"};
constexpr const char *kEffectNames[] = {"reset", "normal", "bold", "underline", "inverse"};
// Each effect's bit is 1 shifted by its index in kEffectNames (reset, index 0, gives 0x1; inverse,
// index 4, gives 0x10), which the no- and plain effect branches below rely on.
constexpr uint8_t EF_RESET = 0x1, EF_NORMAL = 0x2, EF_BOLD = 0x4, EF_UNDERLINE = 0x8,
                  EF_INVERSE = 0x10;

int colour_number(std::string_view s) {
  for (int i = 0; i < 9; i++)
    if (s == kColourNames[i])
      return i;
  return -1;
}
int effect_number(std::string_view s) {
  for (int i = 0; i < 5; i++)
    if (s == kEffectNames[i])
      return i;
  return -1;
}

// Works on copies of the handle's effects and colours, applies each comma-separated item in order,
// writes only what changed against the old state, then stores the new state; an empty request
// counts as reset.
void colour_apply(vyo_handle_t *h, const std::string &wanted) {
  uint8_t eff = h->effects, fg = h->fg, bg = h->bg;
  std::string_view all = wanted.empty() ? std::string_view("reset") : std::string_view(wanted);
  while (true) {
    size_t comma = all.find(',');
    std::string_view item = all.substr(0, comma);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ')
      item.remove_suffix(1);
    int n;
    if (item.substr(0, 3) == "fg-" && (n = colour_number(item.substr(3))) >= 0) {
      fg = uint8_t(n);
    } else if (item.substr(0, 3) == "bg-" && (n = colour_number(item.substr(3))) >= 0) {
      bg = uint8_t(n);
    } else if (item.substr(0, 3) == "no-" && (n = effect_number(item.substr(3))) >= 0) {
      // For example, no-bold clears 1<<2, the bold bit; an item that matches none of these forms
      // changes nothing and only warns.
      eff = uint8_t(eff & ~(1u << n));
    } else if ((n = effect_number(item)) >= 0) {
      if (n == 0) {
        eff = EF_RESET;
        fg = bg = 0;
      } else if (n == 1) {
        eff = uint8_t((eff & ~(EF_BOLD | EF_UNDERLINE | EF_INVERSE)) | EF_NORMAL);
      } else {
        eff = uint8_t(eff | (1u << n));
      }
    } else if (h->flags & VYOF_WARN) {
      std::string s(item);
      complain(h, "unknown color/effect string detected: '%s'", s.c_str());
    }
    if (comma == std::string_view::npos)
      break;
    all.remove_prefix(comma + 1);
  }

  if (h->style == VYO_STYLE_TEXT) {
    std::string parts;
    auto add = [&](const std::string &p) {
      if (!parts.empty())
        parts += ';';
      parts += p;
    };
    uint8_t old = h->effects, ofg = h->fg, obg = h->bg;
    bool did_reset = false;
    // An effect that is on but must now be off can only be dropped by a full reset: with old bold
    // and underline and new underline only, the sequence is 0;4, and colours that are not default
    // are sent again.
    if (old & ~eff & (EF_NORMAL | EF_BOLD | EF_UNDERLINE | EF_INVERSE)) {
      add("0");
      did_reset = true;
      old = 0;
      ofg = obg = 0;
    }
    if ((eff & EF_RESET) && !did_reset)
      add("0");
    if ((eff ^ old) & EF_NORMAL & eff)
      add("0");
    if ((eff ^ old) & EF_BOLD)
      add("1");
    if ((eff ^ old) & EF_UNDERLINE)
      add("4");
    if ((eff ^ old) & EF_INVERSE)
      add("7");
    // Colour numbers are one above the terminal digit: fg-red is 2 and gives 31, while default, 0,
    // gives 39.
    if (fg != ofg)
      add("3" + std::to_string(fg ? fg - 1 : 9));
    if (bg != obg)
      add("4" + std::to_string(bg ? bg - 1 : 9));
    if (!parts.empty()) {
      std::string seq = "\x1b[" + parts + "m";
      if (seq.size() > 1024)
        seq.resize(1024);
      h->data.append(seq.data(), seq.size());
    }
  } else if (h->style == VYO_STYLE_HTML) {
    // The reset bit is left out of the comparison, so color_classes is rebuilt only when an effect
    // or colour really changed.
    uint8_t neweff = uint8_t(eff & ~EF_RESET);
    if (neweff != h->effects || fg != h->fg || bg != h->bg) {
      Buffer &cc = h->color_classes;
      cc.rewind();
      static const struct {
        uint8_t bit;
        const char *name;
      } effs[] = {{EF_NORMAL, "normal"},
                  {EF_BOLD, "bold"},
                  {EF_UNDERLINE, "underline"},
                  {EF_INVERSE, "inverse"}};
      for (const auto &e : effs)
        if (neweff & e.bit) {
          cc.append(" effect-");
          cc.append(e.name);
        }
      uint8_t f = fg, g = bg;
      bool inv = neweff & EF_INVERSE;
      // With inverse, the colours swap and a default side is named inverse, so fg-red with inverse
      // gives color-fg-inverse color-bg-red.
      if (inv)
        std::swap(f, g);
      if (f || inv) {
        cc.append(" color-fg-");
        cc.append(f ? kColourNames[f] : "inverse");
      }
      if (g || inv) {
        cc.append(" color-bg-");
        cc.append(g ? kColourNames[g] : "inverse");
      }
      cc.terminate();
    }
  }
  // The reset bit is a one-call marker and never stays in the handle.
  h->effects = uint8_t(eff & ~EF_RESET);
  h->fg = fg;
  h->bg = bg;
}
} // namespace

void colour_field(vyo_handle_t *h, const char *str, size_t len, const char *fmt, size_t flen) {
  bool render = text_or_html(h->style) && (h->flags & VYOF_COLOR_ON);
  std::string wanted;
  if (str && len) {
    wanted.assign(str, len);
  } else if (fmt && flen) {
    Buffer tmp{};
    // When colours are not rendered, the format still runs with FF_NO_OUTPUT, so its conversions
    // consume their arguments and the caller's argument cursor stays in step.
    format_engine(h, &tmp, fmt, flen, render ? FF_RAW : (FF_RAW | FF_NO_OUTPUT));
    if (tmp.base)
      wanted.assign(tmp.base, tmp.len());
    tmp.release();
  }
  if (render)
    colour_apply(h, wanted);
}

} // namespace tavix::vyo
