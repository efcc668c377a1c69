// Login-capability database: classes of named capabilities in "/etc/login.conf"
// under the system root. The file is read whole at open (it stays small, 1 MiB
// at most) and the matching record is kept; nothing is cached between opens,
// so an edit takes effect at the next login.
#include "login.h"
#include "login_internal.h"
#include "sysroot.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

namespace {

constexpr const char *kLoginConf = "/etc/login.conf";
constexpr std::size_t kMaxFile = 1 << 20;

// Splits s at every sep.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos)
      return out;
    s.remove_prefix(pos + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

} // namespace

struct login_class {
  std::vector<std::string> lc_caps; // capability fields of the record, in file order
};

std::optional<std::vector<std::string>> tavix::login::find_class(std::string_view text,
                                                                 std::string_view name) {
  std::string record;
  auto consider = [&]() -> std::optional<std::vector<std::string>> {
    std::string_view r = trim(record);
    if (r.empty() || r.front() == '#')
      return std::nullopt;
    auto fields = split(r, ':');
    bool match = false;
    for (auto n : split(fields.front(), '|'))
      match = match || trim(n) == name;
    if (!match)
      return std::nullopt;
    std::vector<std::string> caps;
    for (std::size_t i = 1; i < fields.size(); i++) {
      auto f = trim(fields[i]);
      if (!f.empty())
        caps.emplace_back(f);
    }
    return caps;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // A comment line ends nothing and joins nothing.
    if (record.empty() && !trim(line).empty() && trim(line).front() == '#')
      continue;
    bool cont = !line.empty() && line.back() == '\\';
    if (cont)
      line.remove_suffix(1);
    record.append(line);
    if (cont)
      continue;
    if (auto caps = consider())
      return caps;
    record.clear();
  }
  return consider();
}

extern "C" login_class_t *login_class_open(const char *name) {
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  std::string path = tavix::login::system_path(kLoginConf);
  auto text = tavix::login::read_small_file(path, kMaxFile);
  if (!text)
    return nullptr;
  auto caps = tavix::login::find_class(*text, name);
  if (!caps) {
    errno = ENOENT;
    return nullptr;
  }
  auto *lc = new (std::nothrow) login_class;
  if (lc == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  lc->lc_caps = std::move(*caps);
  return lc;
}

extern "C" long long login_class_num(const login_class_t *lc, const char *cap, long long def,
                                     long long err) {
  if (lc == nullptr || cap == nullptr || *cap == '\0')
    return def;
  std::string_view want(cap);
  for (const std::string &f : lc->lc_caps) {
    std::string_view v(f);
    if (v.substr(0, want.size()) != want)
      continue;
    std::string_view rest = v.substr(want.size());
    if (rest == "@")
      return def; // cancelled: as if absent
    if (rest.empty() || rest.front() == '=')
      return err; // a flag or a string where a number belongs
    if (rest.front() != '#')
      continue; // a longer name sharing the prefix
    rest.remove_prefix(1);
    long long n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty())
      return err;
    return n;
  }
  return def;
}

extern "C" void login_class_close(login_class_t *lc) {
  delete lc;
}
