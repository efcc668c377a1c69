// Parser and checker of the directive file (see directives.h).
//
// Each directive is declared once in a table with its argument form: words
// (blank-separated, "..." quoting, no escapes) with a count range, or free
// text (the rest of the line, taken as it stands: the product's own
// directives carry messages that may hold blanks and quotes). A directive
// either fills Config or is accepted without effect.
#include "directives.h"

#include <charconv>
#include <functional>
#include <limits>

namespace tavix::httpd {
namespace {

// parse_config rejects a Global directive inside a <VirtualHost> block and a VHost one outside it;
// Both is allowed in either place.
enum class Scope { Global, VHost, Both };
// Words splits the rest of the line and checks the count. Text leaves the Args empty and gives the
// handler the raw rest of the line.
enum class Form { Words, Text };

// Every handler receives this state. A handler sets err before returning false, and parse_config
// prefixes err with the file name, line and directive.
struct Ctx {
  Config *cfg;
  // Points at cfg->vhosts.back(). No host is pushed while a block is open, because nesting is
  // rejected, so the pointer stays valid until </VirtualHost>.
  VirtualHost *vh; // the open block, or nullptr
  std::string err;
};

using Args = std::vector<std::string>;
using Handler = std::function<bool(Ctx &, const Args &, std::string_view text)>;

// One table row: the exact, case-sensitive name, the argument form, the inclusive word-count range
// (unused for Text), the scope and the handler.
struct Rule {
  const char *name;
  Form form;
  size_t min_args, max_args;
  Scope scope;
  Handler handle; // nullptr: accepted without effect
};

// Accepts only decimal digits spanning the whole string. from_chars refuses a sign or a leading
// blank, and the end check refuses trailing text such as "10s". Overflow gives an error code, and
// v > max sets the cap: "70000" with max 65535 fails. *out is untouched on failure.
bool number(Ctx &c, const std::string &s, uint64_t max, uint64_t *out) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) {
    c.err = "bad number '" + s + "'";
    return false;
  }
  *out = v;
  return true;
}

// "N", "[::]:N", "[addr]:N", "addr:N" or "*:N".
bool endpoint(Ctx &c, const std::string &s, Endpoint *out) {
  // port starts as the whole string, so a bare "8080" with no colon is read as a port with an
  // empty host.
  std::string host, port = s;
  // The text between the brackets becomes the host, and ']' must be followed by ':' and a port:
  // "[::]:443" gives host "::" and port 443, while "[::1]" alone fails.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      c.err = "bad address '" + s + "'";
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else if (size_t colon = s.rfind(':'); colon != std::string::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host == "*")
      host.clear();
  }
  uint64_t p;
  if (!number(c, port, 65535, &p))
    return false;
  // Port 0 passes number() but is refused here, so accepted ports run from 1 to 65535.
  if (p == 0) {
    c.err = "port 0 in '" + s + "'";
    return false;
  }
  // out is written only after every check has passed.
  out->host = host;
  out->port = static_cast<unsigned>(p);
  return true;
}

// The cap for most numeric directives: accepted values fit in 32 bits even though they are stored
// in uint64_t.
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

// Stores a number capped at kU32 into the given Config field. Reading a[0] is sound because every
// row using these factories is Form::Words with min_args 1.
Handler num_into(uint64_t Config::*member) {
  return [member](Ctx &c, const Args &a, std::string_view) {
    return number(c, a[0], kU32, &(c.cfg->*member));
  };
}
// Checks the number and drops it: the directive fills nothing but must be in range, so "LogLevel
// 12" fails against max 9.
Handler checked_num(uint64_t max) {
  return [max](Ctx &c, const Args &a, std::string_view) {
    uint64_t v;
    return number(c, a[0], max, &v);
  };
}
// Stores the first word as written, with no check.
Handler text_into(std::string Config::*member) {
  return [member](Ctx &c, const Args &a, std::string_view) {
    c.cfg->*member = a[0];
    return true;
  };
}
// A member of the open virtual host, or of the server outside a block.
Handler host_text(std::string VirtualHost::*vm, std::string Config::*cm) {
  return [vm, cm](Ctx &c, const Args &a, std::string_view) {
    // Inside a block the host field is set, otherwise the server field; a null cm makes the
    // directive do nothing outside a block.
    if (c.vh != nullptr)
      c.vh->*vm = a[0];
    else if (cm != nullptr)
      c.cfg->*cm = a[0];
    return true;
  };
}

// Exactly on, On, off or Off; "ON" and "yes" fail.
bool on_off(Ctx &c, const std::string &s, bool *out) {
  if (s == "on" || s == "On") {
    *out = true;
    return true;
  }
  if (s == "off" || s == "Off") {
    *out = false;
    return true;
  }
  c.err = "expected on or off, got '" + s + "'";
  return false;
}

// SSLProtocol: "ALL" then +/- protocol words; the translation keeps the
// lowest TLS version left enabled as the minimum.
bool ssl_protocol(Ctx &c, const Args &a, std::string_view) {
  // Both start off, and words apply left to right. "ALL -TLSv1.2" leaves only 1.3, giving minimum
  // TLSv1.3; "+TLSv1.2" gives TLSv1.2.
  bool tls12 = false, tls13 = false;
  for (const std::string &w : a) {
    // A word without a sign enables.
    bool on = w[0] != '-';
    std::string p = (w[0] == '+' || w[0] == '-') ? w.substr(1) : w;
    if (p == "ALL" || p == "all") {
      tls12 = tls13 = on;
    } else if (p == "TLSv1.2") {
      tls12 = on;
    } else if (p == "TLSv1.3") {
      tls13 = on;
    } else if (p != "SSLV2" && p != "SSLV3" && p != "SSLv2" && p != "SSLv3" && p != "TLSv1" &&
               p != "TLSv1.1") {
      c.err = "unknown protocol '" + w + "'";
      return false;
    }
  }
  // Fails for "-ALL" or for "TLSv1.1" alone.
  if (!tls12 && !tls13) {
    c.err = "SSLProtocol leaves no protocol at TLSv1.2 or above";
    return false;
  }
  // c.vh is non-null here, because the row's VHost scope is checked before the handler runs.
  c.vh->min_protocol = tls12 ? "TLSv1.2" : "TLSv1.3";
  return true;
}

const std::vector<Rule> &rules() {
  // Built once, on the first call. Rows with a null handler are checked for scope and word count
  // and then have no effect.
  static const std::vector<Rule> table = {
      {"ErrorLog", Form::Words, 1, 1, Scope::Global, text_into(&Config::error_log)},
      {"LogLevel", Form::Words, 1, 1, Scope::Global, checked_num(9)},
      {"DirectoryIndex", Form::Words, 1, 16, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) {
         // Replaces rather than appends, so the last DirectoryIndex wins.
         c.cfg->index = a;
         return true;
       }},
      {"ThreadLimit", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"LimitClients", Form::Words, 1, 1, Scope::Global, num_into(&Config::max_clients)},
      {"LimitRequestBody", Form::Words, 1, 1, Scope::Global, num_into(&Config::request_body)},
      {"LimitUploadSize", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"LimitRequestFields", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"LimitRequestFieldSize", Form::Words, 1, 1, Scope::Global, num_into(&Config::field_size)},
      {"LimitResponseBody", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"LimitStageBuffer", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"LimitChunkSize", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"LimitUrl", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"IdleTimeout", Form::Words, 1, 1, Scope::Global, checked_num(kU32)},
      {"Timeout", Form::Words, 1, 1, Scope::Global, num_into(&Config::timeout)},
      {"User", Form::Words, 1, 1, Scope::Global, text_into(&Config::user)},
      {"Group", Form::Words, 1, 1, Scope::Global, text_into(&Config::group)},
      {"TypesConfig", Form::Words, 1, 1, Scope::Global, text_into(&Config::types_config)},
      {"Expires", Form::Words, 2, 64, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) {
         // The first word is the lifetime in seconds and the rest, at least one by min_args 2, are
         // the types. "Expires 3600 text/css image/png" stores 3600 and two types.
         if (!number(c, a[0], kU32, &c.cfg->expires_seconds))
           return false;
         c.cfg->expires_types.assign(a.begin() + 1, a.end());
         return true;
       }},
      {"TimeZone", Form::Text, 0, 0, Scope::Global,
       [](Ctx &c, const Args &, std::string_view t) {
         // The whole rest of the line, blanks and quotes included, or empty when the directive
         // stands alone.
         c.cfg->time_zone = std::string(t);
         return true;
       }},
      {"KeepAlive", Form::Words, 1, 1, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) { return on_off(c, a[0], &c.cfg->keep_alive); }},
      {"KeepAliveTimeout", Form::Words, 1, 1, Scope::Global, num_into(&Config::keep_alive_timeout)},
      {"MaxKeepAliveRequests", Form::Words, 1, 1, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) {
         // Set before the number is checked. On failure parse_config discards cfg, so the flag is
         // never seen alone.
         c.cfg->has_keep_alive_requests = true;
         return number(c, a[0], kU32, &c.cfg->keep_alive_requests);
       }},
      {"SetConnector", Form::Words, 1, 1, Scope::Global, nullptr},
      {"Listen", Form::Words, 1, 1, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) {
         Endpoint e;
         if (!endpoint(c, a[0], &e))
           return false;
         // Each Listen appends; duplicates are kept.
         c.cfg->listens.push_back(e);
         return true;
       }},
      {"HTTPInterfaces", Form::Text, 0, 0, Scope::Global, nullptr},
      {"HTTPSInterfaces", Form::Text, 0, 0, Scope::Global, nullptr},
      {"HTTPSPort", Form::Words, 1, 1, Scope::Global, checked_num(65535)},
      {"LoadModule", Form::Words, 2, 2, Scope::Global, nullptr},
      {"AddFilter", Form::Words, 1, 64, Scope::Global, nullptr},
      {"AddInputFilter", Form::Words, 1, 64, Scope::Global, nullptr},
      {"AddHandler", Form::Words, 1, 64, Scope::Global, nullptr},
      {"UploadAutoDelete", Form::Words, 1, 1, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) {
         bool v;
         // Must be on or off, but the value is dropped.
         return on_off(c, a[0], &v);
       }},
      {"Alias", Form::Words, 2, 2, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) {
         c.cfg->aliases.emplace_back(a[0], a[1]);
         return true;
       }},
      {"Redirect", Form::Words, 2, 3, Scope::Global,
       [](Ctx &c, const Args &a, std::string_view) {
         // With three words the first is the status: the keywords map to 301, 302 and 303, and a
         // number must fall in 300 to 399. With two words the status keeps the Redirect default.
         // "Redirect 307 /a /b" gives 307, from /a, to /b.
         Redirect r;
         size_t at = 0;
         if (a.size() == 3) {
           const std::string &s = a[0];
           if (s == "permanent")
             r.status = 301;
           else if (s == "temp")
             r.status = 302;
           else if (s == "seeother")
             r.status = 303;
           else {
             uint64_t v;
             // number() caps the value at 399 and the < 300 test sets the floor; this message
             // replaces the one from number().
             if (!number(c, s, 399, &v) || v < 300) {
               c.err = "bad redirect status '" + s + "'";
               return false;
             }
             r.status = static_cast<int>(v);
           }
           // Moves from and to one word right, past the status.
           at = 1;
         }
         r.from = a[at];
         r.to = a[at + 1];
         c.cfg->redirects.push_back(r);
         return true;
       }},
      {"Chroot", Form::Words, 1, 1, Scope::Global, text_into(&Config::chroot)},
      {"ServerRoot", Form::Words, 1, 1, Scope::Global, nullptr},
      {"ServerName", Form::Words, 1, 1, Scope::Both,
       host_text(&VirtualHost::server_name, &Config::server_name)},
      {"DocumentRoot", Form::Words, 1, 1, Scope::Both,
       host_text(&VirtualHost::document_root, &Config::document_root)},
      {"UploadDir", Form::Words, 1, 1, Scope::Both,
       host_text(&VirtualHost::upload_dir, &Config::upload_dir)},
      {"SSLEngine", Form::Words, 1, 1, Scope::VHost,
       [](Ctx &c, const Args &a, std::string_view) { return on_off(c, a[0], &c.vh->ssl); }},
      {"SSLCipherSuite", Form::Words, 1, 1, Scope::VHost,
       [](Ctx &c, const Args &a, std::string_view) {
         c.vh->ciphers = a[0];
         return true;
       }},
      {"SSLProtocol", Form::Words, 1, 16, Scope::VHost, ssl_protocol},
      {"SSLCertificateFile", Form::Words, 1, 1, Scope::VHost,
       [](Ctx &c, const Args &a, std::string_view) {
         c.vh->cert_file = a[0];
         return true;
       }},
      {"SSLCertificateKeyFile", Form::Words, 1, 1, Scope::VHost,
       [](Ctx &c, const Args &a, std::string_view) {
         c.vh->key_file = a[0];
         return true;
       }},
      // The product's own directives, read by its modules.
      {"Web-management", Form::Text, 0, 0, Scope::Global, nullptr},
      {"Dynamic-VPN", Form::Text, 0, 0, Scope::Global, nullptr},
      {"ManagementURL", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalHdrLogo", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalHdrBgColor", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalHdrTxtColor", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFrmHdrBgColor", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFrmHdrTxtColor", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFormSubmitLbl", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFormResetLbl", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFtrBgColor", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFtrTxtColor", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalURL", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalSecureAuth", Form::Words, 1, 1, Scope::Global, checked_num(1)},
      {"CaptivePortalInterfaces", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalHdrMsg", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalBnrMsg", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFrmMsg", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalFtrMsg", Form::Text, 0, 0, Scope::Global, nullptr},
      {"CaptivePortalIRI", Form::Words, 1, 1, Scope::Global, checked_num(65535)},
  };
  return table;
}

const Rule *find(std::string_view name) {
  // A linear, exact, case-sensitive scan, so "errorlog" is unknown.
  for (const Rule &s : rules())
    if (name == s.name)
      return &s;
  return nullptr;
}

// Splits words; false on an unclosed quote.
bool words(std::string_view s, Args *out) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      i++;
    if (i >= s.size())
      break;
    std::string w;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
      // A quote opens a span inside the current word: a"b c"d is the single word "ab cd". The
      // quotes are removed, and nothing inside them is escaped.
      if (s[i] == '"') {
        size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos)
          return false;
        w.append(s.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        w += s[i++];
      }
    }
    // An empty word from "" is pushed too, and it counts toward the argument count.
    out->push_back(w);
  }
  return true;
}

} // namespace

// Fills a local Config and moves it into *out only on success, so *out is unchanged after any
// error. err gets "name:line: message".
bool parse_config(std::string_view text, const std::string &name, Config *out, std::string *err) {
  Config cfg;
  Ctx c{&cfg, nullptr, {}};
  // open_line is the line of the open <VirtualHost>, used when that block is never closed.
  int lineno = 0, open_line = 0;
  auto fail = [&](int at, const std::string &msg) {
    *err = name + ":" + std::to_string(at) + ": " + msg;
    return false;
  };
  size_t pos = 0;
  // Uses <= so text without a final newline still yields its last line. After that line, pos is
  // size+1 and the loop stops. Text ending in '\n' yields an extra empty line, which is skipped as
  // blank.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    lineno++;
    // Accepts CRLF line endings.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    size_t b = line.find_first_not_of(" \t");
    // A line is a comment only when '#' is its first non-blank character; a '#' later in the line
    // is part of the directive.
    if (b == std::string_view::npos || line[b] == '#')
      continue;
    line.remove_prefix(b);
    // Only leading blanks were removed, so a block line with trailing blanks after '>' fails here.
    if (line[0] == '<') {
      if (line.back() != '>')
        return fail(lineno, "malformed block line");
      std::string_view inner = line.substr(1, line.size() - 2);
      if (inner == "/VirtualHost") {
        if (c.vh == nullptr)
          return fail(lineno, "</VirtualHost> without <VirtualHost>");
        c.vh = nullptr;
        continue;
      }
      // The tag must be "VirtualHost" followed by one blank, case-sensitive.
      if (inner.substr(0, 12) == "VirtualHost ") {
        if (c.vh != nullptr)
          return fail(lineno, "<VirtualHost> inside <VirtualHost>");
        Args a;
        if (!words(inner.substr(12), &a))
          return fail(lineno, "unclosed quote");
        if (a.size() != 1)
          return fail(lineno, "<VirtualHost> takes one address");
        VirtualHost vh;
        if (!endpoint(c, a[0], &vh.where))
          return fail(lineno, c.err);
        vh.line = lineno;
        cfg.vhosts.push_back(vh);
        c.vh = &cfg.vhosts.back();
        open_line = lineno;
        continue;
      }
      return fail(lineno, "unknown block '" + std::string(inner) + "'");
    }
    // The name ends at the first blank or tab, and the rest starts one character later. "TimeZone
    // UTC" gives a rest of " UTC", keeping the second blank for Text handlers.
    size_t sp = line.find_first_of(" \t");
    std::string_view key = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    const Rule *rule = find(key);
    if (rule == nullptr)
      return fail(lineno, "unknown directive '" + std::string(key) + "'");
    // The scope checks run before any argument parsing, so a misplaced directive fails even when
    // its arguments are valid.
    if (rule->scope == Scope::VHost && c.vh == nullptr)
      return fail(lineno, std::string(key) + " outside <VirtualHost>");
    if (rule->scope == Scope::Global && c.vh != nullptr)
      return fail(lineno, std::string(key) + " inside <VirtualHost>");
    Args args;
    if (rule->form == Form::Words) {
      if (!words(rest, &args))
        return fail(lineno, "unclosed quote");
      // Counts are checked only for Words; Text rows accept anything.
      if (args.size() < rule->min_args || args.size() > rule->max_args)
        return fail(lineno, std::string(key) + ": wrong number of arguments");
    }
    // A null handler means the directive is accepted once the checks above pass. A handler's c.err
    // is prefixed with the directive name.
    if (rule->handle && !rule->handle(c, args, rest))
      return fail(lineno, std::string(key) + ": " + c.err);
  }
  // The unclosed block is reported at the line that opened it.
  if (c.vh != nullptr)
    return fail(open_line, "<VirtualHost> not closed");
  *out = std::move(cfg);
  return true;
}

} // namespace tavix::httpd
