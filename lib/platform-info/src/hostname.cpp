// Routing-engine host names: the three formers (chassis, virtual-chassis and
// capability-record names), this RE's cached name, the other RE's name, and
// the parse of a name into its parts.
//
// Every exported producer goes through produce(): it checks the buffer and
// length word, answers a size of 0 with EINVAL after reporting the size
// needed, and otherwise lets the former write through emit(), which never
// writes past the size given. A former that refuses a value empties the
// buffer, so a caller's slot never keeps an older name.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <syslog.h>

#include "logging.h"
#include "model_sets.h"
#include "name_text.h"
#include "pi_internal.h"
#include "qvt_hostname.h"
#include "sysctl_store.h"
#include "ui_names.h"

// The two events, their field lists and messages.
#define SLOT_EVENT "LIBQVT_INVALID_RE_SLOT_ID"
// Each format starts with its event name through literal concatenation and takes a function name
// and an int, matching the two field lists below.
#define SLOT_EVENT_FORMAT SLOT_EVENT ": %s: invalid Routing Engine slot ID %d"
#define CHASSIS_EVENT "LIBQVT_INVALID_CHASSIS_ID"
#define CHASSIS_EVENT_FORMAT CHASSIS_EVENT ": %s: invalid chassis ID %d"

namespace {
// Each field list is null-terminated.
const char *const kSlotFields[] = {"function-name", "routing-engine-slot", nullptr};
const char *const kChassisFields[] = {"function-name", "chassis-id", nullptr};
} // namespace

// The table ends with an all-null entry.
extern "C" const errmsg_tag_t errmsg_tavix_hostname_tags[] = {
    {SLOT_EVENT, kSlotFields, SLOT_EVENT_FORMAT},
    {CHASSIS_EVENT, kChassisFields, CHASSIS_EVENT_FORMAT},
    {nullptr, nullptr, nullptr},
};

// form_chassis indexes this by cid - QVT_HOSTNAME_CID_SFC0, and its range check admits exactly
// these five entries.
extern "C" const char *const qvt_host_prefix_sfc[5] = {"sfc0", "sfc1", "sfc2", "sfc3", "sfc4"};

namespace tavix::pinfo {
namespace {

// Events go out at level 3 (LOG_ERR).
constexpr int kEventLevel = LOG_ERR;
constexpr const char *kHostnameSysctl = "kern.tavix_hostname";
// Every formed name is far shorter: the longest is this RE's own name.
constexpr size_t kScratch = QVT_HOSTNAME_MAX;

void slot_event(const char *fn, int slot) {
  logging_event(kEventLevel, SLOT_EVENT, kSlotFields, SLOT_EVENT_FORMAT, fn, slot);
}
void chassis_event(const char *fn, int cid) {
  logging_event(kEventLevel, CHASSIS_EVENT, kChassisFields, CHASSIS_EVENT_FORMAT, fn, cid);
}

// Fails a formation on a usable buffer: the buffer is emptied.
int fail(char *buf, int err) {
  // buf must be writable. produce() has already refused null and passes a scratch buffer when the
  // size is 0.
  buf[0] = '\0';
  errno = err;
  return -1;
}

// Writes the name under the buffer convention: *len becomes the full length
// plus 1; the name is cut to the size given (ERANGE).
__attribute__((format(printf, 3, 4))) int emit(char *buf, size_t *len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf writes at most *len bytes including the terminator and returns the full length it
  // wanted.
  int n = vsnprintf(buf, *len, fmt, ap);
  va_end(ap);
  if (n < 0)
    return fail(buf, EINVAL);
  size_t size = *len;
  *len = static_cast<size_t>(n) + 1;
  if (*len > size) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

// Checks the buffer and length word, then runs the former. A size of 0 is
// refused with EINVAL, but *len still reports the size the name needs, so a
// caller can ask for it; nothing is written to buf then.
template <typename Former> int produce(char *buf, size_t *len, Former &&former) {
  if (buf == nullptr || len == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (*len == 0) {
    // The former still runs, events included, but against a scratch buffer, so the caller's buffer
    // is never touched.
    char scratch[kScratch];
    size_t n = sizeof scratch;
    // The needed size is known both on success and on ERANGE. Any other failure leaves *len at 0.
    if (former(scratch, &n) == 0 || errno == ERANGE)
      *len = n;
    // EINVAL is set even when the size was found. Asking for "master" with *len 0 sets *len to 7
    // and returns -1.
    errno = EINVAL;
    return -1;
  }
  return former(buf, len);
}

// A number in its 3-digit field. Negative values are no slot or id (EINVAL);
// more than 3 digits give ENOMEM.
struct Field {
  // The text holds up to 3 digits and a terminator. A default Field is empty, so an unused number
  // prints nothing.
  char text[4] = "";
  int err = 0;
  Field() = default;
  explicit Field(long v) {
    if (v < 0) {
      err = EINVAL;
      return;
    }
    // Only 3 characters are offered, so 999 fits and 1000 fails with ENOMEM. The terminator lands
    // at most at text[3].
    auto r = std::to_chars(text, text + 3, v);
    if (r.ec != std::errc()) {
      err = ENOMEM;
      text[0] = '\0';
      return;
    }
    *r.ptr = '\0';
  }
};

// ---- Chassis former ----

int form_chassis(char *buf, size_t *len, int cid, int slot, int form) {
  int model = cur_model();
  const char *re_word = "master";
  Field re_num;
  // The RE forms need slot 0 or 1, and the unsigned cast makes negative slots fail as well.
  if (form == QVT_HOSTNAME_FORM_RE || form == QVT_HOSTNAME_FORM_ORE) {
    if (static_cast<unsigned>(slot) > 1) {
      slot_event("_qvt_hostname", slot);
      return fail(buf, EINVAL);
    }
    re_word = "re";
    // The ORE form names the other slot: slot 0 gives re1 and slot 1 gives re0.
    re_num = Field(form == QVT_HOSTNAME_FORM_RE ? slot : 1 - slot);
  } else if (form != QVT_HOSTNAME_FORM_MASTER) {
    return fail(buf, EINVAL);
  }

  const char *chassis = "";
  Field chassis_num;
  // A single chassis has no prefix, so the name is "master" or "re0". Cluster models with the
  // cluster on are named by node instead, and no RE part follows.
  if (cid == QVT_HOSTNAME_CID_SINGLE) {
    if (in_models(model, kClusterNamedModels) && nmchassis_cluster_is_enabled()) {
      Field node(wrap_add(nmchassis_get_local_chassis_id(), -1));
      if (node.err != 0)
        return fail(buf, node.err);
      return emit(buf, len, "%s%s", "node", node.text);
    }
  } else if (cid == QVT_HOSTNAME_CID_SCC) {
    chassis = "scc";
  } else if (cid == QVT_HOSTNAME_CID_VC) {
    chassis = "sc";
    // On a VC, the ORE form names the peer by role. A master gives "sc-backup" and a backup gives
    // "sc-master". Other modes keep "sc-re1" or "sc-re0".
    if (form == QVT_HOSTNAME_FORM_ORE) {
      if (nmchassis_is_re_protocol_master()) {
        re_word = "backup";
        re_num = Field();
      } else if (nmchassis_is_re_protocol_backup()) {
        re_word = "master";
        re_num = Field();
      }
    }
  } else if (cid >= QVT_HOSTNAME_CID_SFC0 && cid < QVT_HOSTNAME_CID_SFC0 + 5) {
    chassis = qvt_host_prefix_sfc[cid - QVT_HOSTNAME_CID_SFC0];
  } else if (cid == QVT_HOSTNAME_CID_GNF) {
    // The GNF id must read and lie in kGnfMin..kGnfMax, and no event is logged.
    int32_t id;
    if (!read_int("hw.re.sd_psd_id", &id) || id < kGnfMin || id > kGnfMax)
      return fail(buf, EINVAL);
    chassis = "gnf";
    chassis_num = Field(id);
  } else if (nmchassis_is_mc_virtual_chassis()) {
    // A qora VC's ORE form has no prefix and yields a bare "re0" or "re1". Other forms get
    // "member" and the logical id.
    if (!(form == QVT_HOSTNAME_FORM_ORE && nmchassis_is_mc_qora_virtual_chassis())) {
      chassis = "member";
      chassis_num = Field(nmchassis_chassis_id_to_logical_id(cid));
    }
  } else {
    // Any other cid must map to an LCC slot, or the event is logged and the call fails.
    int lcc = mchassis_lcc_cid_to_lcc_slot_num(cid);
    if (lcc == -1) {
      chassis_event("_qvt_hostname", cid);
      return fail(buf, EINVAL);
    }
    chassis = "lcc";
    chassis_num = Field(lcc);
  }
  // Field errors are checked only after the chassis choice, so the chassis number's error is
  // reported ahead of the RE number's.
  if (chassis_num.err != 0)
    return fail(buf, chassis_num.err);
  if (re_num.err != 0)
    return fail(buf, re_num.err);
  // The dash appears only after a prefix, as in "scc-re0" and "lcc2-master", and a bare name looks
  // like "re1".
  return emit(buf, len, "%s%s%s%s%s", chassis, chassis_num.text, *chassis != '\0' ? "-" : "",
              re_word, re_num.text);
}

// ---- Virtual-chassis former ----

// Members named like FPCs: the RE's name follows from the slot in use, the
// packet-engine mode, the redirect variable and an upgrade in progress.
int form_vc_fpc_member(char *buf, size_t *len, int model, int member, int mform) {
  bool zev = mchassis_is_zev_modular_chassis();
  int32_t n = member;
  // The number is the other RE's slot for the ORE form, this RE's slot on a zev chassis, and
  // otherwise the member id. A failed read fails the name.
  if (mform == QVT_HOSTNAME_VC_ORE) {
    if (!read_int("hw.ore.slotid", &n))
      return fail(buf, EINVAL);
  } else if (zev) {
    if (!read_int("hw.re.slotid", &n))
      return fail(buf, EINVAL);
  }
  int32_t amp = int_or("hw.lc.pfe_amp_enabled", 0);
  int32_t vm_mode;
  // An unreadable vm_mode is logged and treated as 1, which later allows "localre".
  if (!read_int("hw.re.vm_mode", &vm_mode)) {
    log(LOG_ERR, "%s/%d: Error reading sysctl %s errno: %d\n", "hostname_utils_private", __LINE__,
        "hw.re.vm_mode", errno);
    vm_mode = 1;
  }
  // This rule comes before every other one below.
  if (amp != 0 && in_models(model, kPfeAmpModels))
    return emit(buf, len, "%s%d", "re", n);
  if (model == kModelZev) {
    uint8_t redirect = 1;
    // redirect starts at 1, so if the read leaves it untouched the FPC naming continues.
    pvidb_read("platform.re_cmd_redirect_to_fpc", &redirect, sizeof redirect);
    if (redirect != 1)
      return emit(buf, len, "%s%d", "re", n);
    int32_t own;
    // "localre" needs a non-zev chassis, a readable own slot equal to n, and a non-zero vm_mode.
    if (!zev && read_int("hw.re.slotid", &own) && own == n && vm_mode != 0)
      return emit(buf, len, "%s", "localre");
  }
  if (qvt_sysctl_pelvo_in_progress()) {
    int32_t state;
    // During an upgrade, an unreadable or non-zero state gives "re" N.
    if (!read_int("hw.re.issu_state", &state) || state != 0)
      return emit(buf, len, "%s%d", "re", n);
  }
  if (zev) {
    if (mform == QVT_HOSTNAME_VC_BACKUP)
      return emit(buf, len, "%s", "backup");
    if (mform == QVT_HOSTNAME_VC_MASTER)
      return emit(buf, len, "%s", "master");
    return emit(buf, len, "%s%d", "re", n);
  }
  // This is the default for these models, for example "fpc3".
  return emit(buf, len, "%s%d", "fpc", n);
}

// Members named by role: "master" and "backup", else "fpc" N for a slot that
// is no RE of this pair, or "re" 0/1.
int form_vc_role_member(char *buf, size_t *len, int member, int mform) {
  int role = get_re_role();
  int type = get_re_type();
  int32_t own, other;
  // Both slot ids are read before the form is examined, so a failed read also fails the "master"
  // and "backup" forms.
  if (!read_int("hw.re.slotid", &own) || !read_int("hw.ore.slotid", &other))
    return fail(buf, EINVAL);
  int32_t n = member;
  if (mform == QVT_HOSTNAME_VC_ORE)
    n = other;
  else if (mform == QVT_HOSTNAME_VC_BACKUP)
    return emit(buf, len, "%s", "backup");
  else if (mform == QVT_HOSTNAME_VC_MASTER)
    return emit(buf, len, "%s", "master");
  // Slots that are neither RE of the pair nor 8 or 9 are named as FPCs, as are the listed role and
  // type cases. Otherwise the low bit of n picks the RE, so 8 gives re0 and 9 gives re1.
  if ((n != own && n != other && n != 8 && n != 9) || (role & 0x40) || type == 176 || type == 132)
    return emit(buf, len, "%s%d", "fpc", n);
  return emit(buf, len, "%s%d", "re", n & 1);
}

int form_vc(char *buf, size_t *len, int slot, int member, int mform) {
  // Member ids are never negative, and only the seven member forms exist.
  if (member < 0 || mform < QVT_HOSTNAME_VC_RE || mform > QVT_HOSTNAME_VC_MEMBER_RE)
    return fail(buf, EINVAL);
  int model = cur_model();
  // The FPC-member model set is checked before the role-named set, so a model in both is named
  // like an FPC.
  if (in_models(model, kFpcMemberModels))
    return form_vc_fpc_member(buf, len, model, member, mform);
  if (in_models(model, kRoleNamedModels))
    return form_vc_role_member(buf, len, member, mform);
  switch (mform) {
  case QVT_HOSTNAME_VC_RE:
  case QVT_HOSTNAME_VC_MASTER:
  case QVT_HOSTNAME_VC_MEMBER:
    // These three forms all give "member" N, for example "member2".
    return emit(buf, len, "%s%d", "member", member);
  case QVT_HOSTNAME_VC_ORE: {
    // In LCC mode the peer is the other slot: slot 1 gives re0 and any other slot gives re1.
    if (nmchassis_is_re_protocol_lcc())
      return emit(buf, len, "%s%d-%s%d", "member", member, "re", slot == 1 ? 0 : 1);
    int32_t other;
    if (!read_int("hw.ore.slotid", &other))
      return fail(buf, EINVAL);
    return emit(buf, len, "%s%d", "member", other);
  }
  case QVT_HOSTNAME_VC_BACKUP:
    return emit(buf, len, "%s%d-%s", "member", member, "backup");
  case QVT_HOSTNAME_VC_FPC:
  case QVT_HOSTNAME_VC_MEMBER_RE:
    // The FPC and member-RE forms need a non-negative slot, as in "member1-fpc3".
    if (slot < 0)
      return fail(buf, EINVAL);
    return emit(buf, len, "%s%d-%s%d", "member", member,
                mform == QVT_HOSTNAME_VC_FPC ? "fpc" : "re", slot);
  }
  return fail(buf, EINVAL);
}

// ---- Capability-record former ----

int form_caps(char *buf, size_t *len, int slot, int number, int ctype, int group, int form) {
  // The group is compared as unsigned, so negative groups fail as well.
  if (static_cast<unsigned>(group) > NMCHASSIS_GROUP_PLAIN)
    return fail(buf, EINVAL);
  // Unlike form_chassis, the MASTER form here adds no "master" word.
  const char *re_word = "";
  Field re_num;
  if (form == QVT_HOSTNAME_FORM_RE || form == QVT_HOSTNAME_FORM_ORE) {
    if (static_cast<unsigned>(slot) > 1)
      return fail(buf, EINVAL);
    re_word = "re";
    re_num = Field(form == QVT_HOSTNAME_FORM_RE ? slot : 1 - slot);
  } else if (form != QVT_HOSTNAME_FORM_MASTER) {
    return fail(buf, EINVAL);
  }
  // Group NONE with type 0 is treated as the plain group, with no chassis prefix.
  if (group == NMCHASSIS_GROUP_NONE && ctype == 0)
    group = NMCHASSIS_GROUP_PLAIN;

  const char *chassis = "";
  Field chassis_num;
  switch (group) {
  case NMCHASSIS_GROUP_NONE: {
    // An FPC-hosted RE: "fpc" and its slot, in every form.
    if (ctype != 5)
      return fail(buf, EINVAL);
    int32_t n = slot;
    // The ORE form takes the other RE's slot from the sysctl.
    if (form == QVT_HOSTNAME_FORM_ORE && !read_int("hw.ore.slotid", &n))
      return fail(buf, EINVAL);
    Field fpc(n);
    if (fpc.err != 0)
      return fail(buf, fpc.err);
    return emit(buf, len, "%s%s", "fpc", fpc.text);
  }
  case NMCHASSIS_GROUP_PLAIN:
    break;
  case NMCHASSIS_GROUP_MELBRY:
    if (ctype == NMCHASSIS_TYPE_SCC) {
      // An SCC is named without a number, and an LCC gets its number.
      chassis = "scc";
    } else if (ctype == NMCHASSIS_TYPE_LCC) {
      chassis = "lcc";
      chassis_num = Field(number);
    } else {
      return fail(buf, EINVAL);
    }
    break;
  case NMCHASSIS_GROUP_QUINTOR:
  case NMCHASSIS_GROUP_TESH:
    if (ctype != NMCHASSIS_TYPE_LCC && ctype != NMCHASSIS_TYPE_SFC)
      return fail(buf, EINVAL);
    chassis = ctype == NMCHASSIS_TYPE_LCC ? "lcc" : "sfc";
    chassis_num = Field(number);
    break;
  case NMCHASSIS_GROUP_CLUSTER: {
    // The ORE form gives the fixed text "unknown". Other forms give "node" N with no RE part.
    if (form == QVT_HOSTNAME_FORM_ORE)
      return emit(buf, len, "%s", "unknown");
    Field node(number);
    if (node.err != 0)
      return fail(buf, node.err);
    return emit(buf, len, "%s%s", "node", node.text);
  }
  case NMCHASSIS_GROUP_SD:
    // Type 6 gives "bsys". Otherwise the number must be a GNF id.
    if (ctype == 6) {
      chassis = "bsys";
    } else if (number >= kGnfMin && number <= kGnfMax) {
      chassis = "gnf";
      chassis_num = Field(number);
    } else {
      return fail(buf, EINVAL);
    }
    break;
  case NMCHASSIS_GROUP_MC_VC:
    if (!(form == QVT_HOSTNAME_FORM_ORE && nmchassis_is_mc_qora_virtual_chassis())) {
      chassis = "member";
      chassis_num = Field(nmchassis_chassis_id_to_logical_id(number));
    }
    break;
  }
  if (chassis_num.err != 0)
    return fail(buf, chassis_num.err);
  if (re_num.err != 0)
    return fail(buf, re_num.err);
  // The dash appears only between two non-empty parts, so a master SCC gives "scc" and an LCC
  // gives "lcc1-re0".
  bool sep = *chassis != '\0' && *re_word != '\0';
  return emit(buf, len, "%s%s%s%s%s", chassis, chassis_num.text, sep ? "-" : "", re_word,
              re_num.text);
}

// ---- This RE's name ----

struct HostCache {
  char name[QVT_HOSTNAME_MAX] = "";
  bool have = false;
};
// The cache is filled by the first successful load_host() and cleared only by reset_hostname().
HostCache host;

// Reads "kern.tavix_hostname" into the cache. A name that fills all 256
// bytes without a terminator is too long for it (ENOMEM); an empty name is
// no name yet (ENOENT). Either leaves the cache empty.
int load_host() {
  char tmp[QVT_HOSTNAME_MAX];
  size_t n = sizeof tmp;
  // A failing sysctl returns its errno, which fail() then stores.
  if (sysctlbyname(kHostnameSysctl, tmp, &n, nullptr, 0) != 0)
    return errno;
  if (n > sizeof tmp)
    return ENOMEM;
  // Bounding by n means a value without a terminator is measured only within what the sysctl
  // returned.
  size_t text = strnlen(tmp, n);
  if (text == sizeof tmp)
    return ENOMEM;
  if (text == 0)
    return ENOENT;
  std::memcpy(host.name, tmp, text);
  host.name[text] = '\0';
  host.have = true;
  return 0;
}

int own_name(char *buf, size_t *len) {
  // Once a name is cached, later changes to the sysctl are not seen until reset_hostname().
  if (!host.have) {
    int err = load_host();
    if (err != 0)
      return fail(buf, err);
  }
  return emit(buf, len, "%s", host.name);
}

int other_name(char *buf, size_t *len) {
  // EHOSTDOWN is returned when no other RE is present.
  if (!other_re_present())
    return fail(buf, EHOSTDOWN);
  // errno is cleared so that a -1 slot with errno set can be told apart from a plain -1.
  errno = 0;
  int slot = qvt_sysctl_get_re_slotid();
  if (slot == -1)
    return fail(buf, errno != 0 ? errno : EINVAL);
  // A zev modular chassis does not count as a virtual chassis here. Without VC or role naming, the
  // chassis former flips this RE's slot to the other one.
  bool vc = mchassis_is_virtual_chassis() && !mchassis_is_zev_modular_chassis();
  if (!vc && !in_models(cur_model(), kRoleNamedModels))
    return form_chassis(buf, len, tnp_get_cid(), slot, QVT_HOSTNAME_FORM_ORE);
  return form_vc(buf, len, slot, qvt_sysctl_get_vc_member_id(), QVT_HOSTNAME_VC_ORE);
}

// ---- Parsing ----

constexpr qvt_hostname_tokens_t kInitialTokens = {
    .ht_single = 0,
    .ht_multi = 0,
    .ht_scc = 0,
    .ht_sfc = 0,
    .ht_sfc_slot = 0,
    .ht_lcc = 0,
    .ht_lcc_slot = -1,
    .ht_bsys = 0,
    .ht_gnf = 0,
    .ht_gnf_id = 255,
    .ht_chassis_id = QVT_HOSTNAME_CID_NONE,
    .ht_master = 0,
    .ht_backup = 0,
    .ht_re0 = 0,
    .ht_re1 = 0,
    .ht_re_slot = -1,
    .ht_fpc = 0,
    .ht_fpc_slot = -1,
    .ht_member = 0,
    .ht_member_id = -1,
};

// word N "-" at the front of s: N returned and the whole prefix taken.
bool eat_numbered(std::string_view &s, std::string_view word, int &n) {
  // The match is tried on a copy, so a partial match leaves s unchanged.
  std::string_view t = s;
  if (!eat(t, word) || !eat_number(t, n) || !eat(t, "-"))
    return false;
  s = t;
  return true;
}

// The chassis part. Returns 0 with the part taken (and *complete when the
// name ends there), or an errno value.
int parse_chassis(std::string_view &s, qvt_hostname_tokens_t &t, bool &complete) {
  int n;
  if (eat(s, "bsys-")) {
    t.ht_bsys = 1;
    t.ht_chassis_id = QVT_HOSTNAME_CID_GNF;
  } else if (std::string_view g = s; eat_numbered(g, "gnf", n)) {
    if (n < kGnfMin || n > kGnfMax)
      return EFTYPE;
    s = g;
    t.ht_gnf = 1;
    t.ht_gnf_id = static_cast<uint8_t>(n);
    t.ht_chassis_id = QVT_HOSTNAME_CID_GNF;
  } else if (eat(s, "scc-")) {
    t.ht_scc = 1;
    t.ht_chassis_id = QVT_HOSTNAME_CID_SCC;
  } else if (eat(s, "sc-")) {
    t.ht_member = 1;
    t.ht_chassis_id = QVT_HOSTNAME_CID_VC;
  } else if (eat_numbered(s, "sfc", n)) {
    // The slot is checked only on a multi-chassis system, so a single chassis accepts any sfc
    // number.
    if (!mchassis_is_single() && !nmchassis_is_chassis_slot_number_valid(NMCHASSIS_TYPE_SFC, n))
      return EFTYPE;
    t.ht_sfc = 1;
    t.ht_sfc_slot = n;
    // The id comes from nmchassis_chassis_slot_number_to_chassis_id, so "sfc2-" gives 36.
    t.ht_chassis_id =
        static_cast<uint8_t>(nmchassis_chassis_slot_number_to_chassis_id(NMCHASSIS_TYPE_SFC, n));
  } else if (eat_numbered(s, "lcc", n)) {
    if (!mchassis_is_single() && !mchassis_lcc_slot_num_is_valid(n))
      return EFTYPE;
    t.ht_lcc = 1;
    t.ht_lcc_slot = n;
    t.ht_chassis_id = static_cast<uint8_t>(mchassis_lcc_slot_num_to_lcc_cid(n));
  } else if (std::string_view m = s; eat(m, "member") && eat_number(m, n)) {
    bool at_end = m.empty();
    // "member" N either ends the name or is followed by "-". N must also be a present
    // virtual-chassis member.
    if (!at_end && !eat(m, "-"))
      return EFTYPE;
    if (!nmchassis_is_virtual_chassis() || !nmchassis_ui_vc_member_is_present(n))
      return EFTYPE;
    s = m;
    t.ht_member = 1;
    t.ht_member_id = n;
    t.ht_chassis_id = QVT_HOSTNAME_CID_NONE;
    // A member name counts as multi-chassis only on a qora VC.
    t.ht_multi = nmchassis_is_mc_qora_virtual_chassis() ? 1 : 0;
    complete = at_end;
    return 0;
  } else if (std::string_view f = s; eat(f, "fpc") && eat_number(f, n) && f.empty()) {
    s = f;
    t.ht_single = 1;
    t.ht_fpc = 1;
    t.ht_fpc_slot = n;
    t.ht_chassis_id = QVT_HOSTNAME_CID_SINGLE;
    complete = true;
    return 0;
  } else {
    t.ht_single = 1;
    t.ht_chassis_id = QVT_HOSTNAME_CID_SINGLE;
    return 0;
  }
  // The bsys, gnf, scc, sc, sfc and lcc prefixes all mark the name as multi-chassis.
  t.ht_multi = 1;
  return 0;
}

int parse_re(std::string_view s, qvt_hostname_tokens_t &t) {
  int n;
  if (is_word(s, "master")) {
    t.ht_master = 1;
  } else if (is_word(s, "backup")) {
    t.ht_backup = 1;
  } else if (eat(s, "re") && eat_number(s, n) && s.empty() && n <= 1) {
    t.ht_re0 = n == 0;
    t.ht_re1 = n == 1;
    t.ht_re_slot = n;
  } else {
    return EFTYPE;
  }
  return 0;
}

int tokenize(const char *name, qvt_hostname_tokens_t *rec, int allow_single) {
  // Names of QVT_HOSTNAME_MAX characters or more are refused before any parsing.
  if (name == nullptr || rec == nullptr || strnlen(name, QVT_HOSTNAME_MAX) >= QVT_HOSTNAME_MAX) {
    errno = EINVAL;
    return -1;
  }
  *rec = kInitialTokens;
  qvt_hostname_tokens_t t = kInitialTokens;
  std::string_view s(name);
  bool complete = false;
  int err = parse_chassis(s, t, complete);
  if (err == 0 && !complete)
    err = parse_re(s, t);
  if (err == 0) {
    bool single = mchassis_is_single();
    // A single-chassis name on a multi-chassis system needs allow_single. A multi-chassis name on
    // a single system is always refused.
    if ((allow_single == 0 && t.ht_single && !single) || (t.ht_multi && single))
      err = EOPNOTSUPP;
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  *rec = t;
  return 0;
}

} // namespace

void reset_hostname() {
  host = HostCache();
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

// ---- This RE and the other REs ----

extern "C" int qvt_hostname_get(char *buf, size_t *len) {
  return produce(buf, len, own_name);
}

extern "C" int qvt_hostname_get_ore(char *buf, size_t *len) {
  return produce(buf, len, other_name);
}

extern "C" int qvt_hostname_get_peer_re(char *buf, size_t *len) {
  // On a qora VC in mode 1 or 2, the peer is named by role. A master gets "sc-backup" and a backup
  // gets "sc-master".
  if (nmchassis_is_mc_qora_virtual_chassis()) {
    int mode = nmchassis_get_re_protocol_mode();
    if (mode == 1 || mode == 2)
      return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_VC, 0, QVT_HOSTNAME_FORM_ORE);
  }
  return qvt_hostname_get_ore(buf, len);
}

extern "C" int qvt_hostname_get_re(char *buf, size_t *len, int slot) {
  if (buf == nullptr || len == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The refusal is a result, not an error: errno stays as the caller had it.
  int saved = errno;
  // The slot check is skipped on a virtual chassis and for models in kVirtualChassisSet.
  if (!nmchassis_is_virtual_chassis() && static_cast<unsigned>(slot) > 1 &&
      !in_models(cur_model(), kVirtualChassisSet)) {
    slot_event("qvt_hostname_get_re", slot);
    errno = saved;
    // EINVAL is returned as a positive value, not -1, and the buffer is left untouched.
    return EINVAL;
  }
  errno = 0;
  int own = qvt_sysctl_get_re_slotid();
  if (own == -1) {
    // The buffer is emptied only when it has room for the terminator.
    if (*len != 0)
      buf[0] = '\0';
    errno = errno != 0 ? errno : EINVAL;
    return -1;
  }
  // Every slot other than this RE's own is answered with the other RE's name.
  return slot == own ? qvt_hostname_get(buf, len) : qvt_hostname_get_ore(buf, len);
}

extern "C" int qvt_hostname_get_re0(char *buf, size_t *len) {
  return qvt_hostname_get_re(buf, len, 0);
}
extern "C" int qvt_hostname_get_re1(char *buf, size_t *len) {
  return qvt_hostname_get_re(buf, len, 1);
}

extern "C" int qvt_hostname_get_master(char *buf, size_t *len) {
  // The master's name is this RE's own when this RE is master, and the other RE's otherwise.
  // get_backup mirrors this.
  return mcontrol_re_is_master() ? qvt_hostname_get(buf, len) : qvt_hostname_get_ore(buf, len);
}
extern "C" int qvt_hostname_get_backup(char *buf, size_t *len) {
  return mcontrol_re_is_master() ? qvt_hostname_get_ore(buf, len) : qvt_hostname_get(buf, len);
}

// ---- Chassis forms ----

extern "C" int _qvt_hostname(char *buf, size_t *len, int cid, int slot, int form) {
  // Every chassis-form entry point below routes here, so all of them share produce()'s checks.
  return produce(buf, len, [&](char *b, size_t *l) { return form_chassis(b, l, cid, slot, form); });
}

extern "C" int qvt_hostname_form_re(char *buf, size_t *len, int slot) {
  return _qvt_hostname(buf, len, tnp_get_cid(), slot, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_ore(char *buf, size_t *len, int slot) {
  return _qvt_hostname(buf, len, tnp_get_cid(), slot, QVT_HOSTNAME_FORM_ORE);
}
extern "C" int qvt_hostname_form_re0(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, tnp_get_cid(), 0, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_re1(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, tnp_get_cid(), 1, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_master(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, tnp_get_cid(), 0, QVT_HOSTNAME_FORM_MASTER);
}

extern "C" int qvt_hostname_form_single_re(char *buf, size_t *len, int slot) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SINGLE, slot, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_single_ore(char *buf, size_t *len, int slot) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SINGLE, slot, QVT_HOSTNAME_FORM_ORE);
}
extern "C" int qvt_hostname_form_single_re0(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SINGLE, 0, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_single_re1(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SINGLE, 1, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_single_master(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SINGLE, 0, QVT_HOSTNAME_FORM_MASTER);
}

extern "C" int qvt_hostname_form_scc_re(char *buf, size_t *len, int slot) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SCC, slot, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_scc_ore(char *buf, size_t *len, int slot) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SCC, slot, QVT_HOSTNAME_FORM_ORE);
}
extern "C" int qvt_hostname_form_scc_re0(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SCC, 0, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_scc_re1(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SCC, 1, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_scc_master(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_SCC, 0, QVT_HOSTNAME_FORM_MASTER);
}

// cid VC with the MASTER form gives "sc-master".
extern "C" int qvt_hostname_form_vc_master(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_VC, 0, QVT_HOSTNAME_FORM_MASTER);
}
// Slot 0 with the ORE form gives "sc-backup" on a master, "sc-master" on a backup, and otherwise
// "sc-re1".
extern "C" int qvt_hostname_form_vc_peer_re(char *buf, size_t *len) {
  return _qvt_hostname(buf, len, QVT_HOSTNAME_CID_VC, 0, QVT_HOSTNAME_FORM_ORE);
}

extern "C" int qvt_hostname_form_chassis_re(char *buf, size_t *len, int cid, int slot) {
  return _qvt_hostname(buf, len, cid, slot, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_chassis_ore(char *buf, size_t *len, int cid, int slot) {
  return _qvt_hostname(buf, len, cid, slot, QVT_HOSTNAME_FORM_ORE);
}
extern "C" int qvt_hostname_form_chassis_re0(char *buf, size_t *len, int cid) {
  return _qvt_hostname(buf, len, cid, 0, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_chassis_re1(char *buf, size_t *len, int cid) {
  return _qvt_hostname(buf, len, cid, 1, QVT_HOSTNAME_FORM_RE);
}
extern "C" int qvt_hostname_form_chassis_master(char *buf, size_t *len, int cid) {
  return _qvt_hostname(buf, len, cid, 0, QVT_HOSTNAME_FORM_MASTER);
}

// ---- Virtual-chassis forms ----

extern "C" int _qvt_hostname_virtual_chassis(char *buf, size_t *len, int slot, int member,
                                             int mform) {
  return produce(buf, len, [&](char *b, size_t *l) { return form_vc(b, l, slot, member, mform); });
}

extern "C" int qvt_hostname_form_virtual_chassis_re(char *buf, size_t *len, int slot, int member) {
  return _qvt_hostname_virtual_chassis(buf, len, slot, member, QVT_HOSTNAME_VC_RE);
}
extern "C" int qvt_hostname_form_virtual_chassis_ore(char *buf, size_t *len, int slot, int member) {
  return _qvt_hostname_virtual_chassis(buf, len, slot, member, QVT_HOSTNAME_VC_ORE);
}
extern "C" int qvt_hostname_form_virtual_chassis_member(char *buf, size_t *len, int member) {
  // The member and master forms ignore the slot, so 0 is passed.
  return _qvt_hostname_virtual_chassis(buf, len, 0, member, QVT_HOSTNAME_VC_MEMBER);
}
extern "C" int qvt_hostname_form_virtual_chassis_member_master(char *buf, size_t *len, int member) {
  return _qvt_hostname_virtual_chassis(buf, len, 0, member, QVT_HOSTNAME_VC_MASTER);
}
extern "C" int qvt_hostname_form_virtual_chassis_member_backup(char *buf, size_t *len, int member) {
  return _qvt_hostname_virtual_chassis(buf, len, 0, member, QVT_HOSTNAME_VC_BACKUP);
}
extern "C" int qvt_hostname_form_virtual_chassis_member_re(char *buf, size_t *len, int slot,
                                                           int member) {
  return _qvt_hostname_virtual_chassis(buf, len, slot, member, QVT_HOSTNAME_VC_MEMBER_RE);
}

// ---- Capability-record forms ----

extern "C" int _nqvt_hostname(char *buf, size_t *len, int slot, int number, int ctype, int group,
                              int form) {
  return produce(buf, len, [&](char *b, size_t *l) {
    return form_caps(b, l, slot, number, ctype, group, form);
  });
}

extern "C" int nqvt_hostname_form_chassis_re(char *buf, size_t *len, int slot, int number,
                                             int ctype, int group) {
  return _nqvt_hostname(buf, len, slot, number, ctype, group, QVT_HOSTNAME_FORM_RE);
}
extern "C" int nqvt_hostname_form_chassis_ore(char *buf, size_t *len, int slot, int number,
                                              int ctype, int group) {
  return _nqvt_hostname(buf, len, slot, number, ctype, group, QVT_HOSTNAME_FORM_ORE);
}
extern "C" int nqvt_hostname_form_chassis_master(char *buf, size_t *len, int number, int ctype,
                                                 int group) {
  return _nqvt_hostname(buf, len, 0, number, ctype, group, QVT_HOSTNAME_FORM_MASTER);
}

// ---- FPC names ----

extern "C" int _qvt_hostname_fpc(char *buf, size_t *len, int slot) {
  // No slot is refused here. The only failures are the buffer checks and truncation.
  return produce(buf, len, [&](char *b, size_t *l) {
    return emit(b, l, "%s%u", "fpc", static_cast<unsigned>(slot));
  });
}
extern "C" int qvt_hostname_form_fpc(char *buf, size_t *len, int slot) {
  return _qvt_hostname_fpc(buf, len, slot);
}

// Only "fpc" followed by decimal digits to the end is accepted, so "fpc7" gives 7. "fpc", "fpc7a",
// "fpc+1" and "fpc-1" give -1, the last because from_chars would accept a leading minus. An
// overflowing number also gives -1.
extern "C" int qvt_hostname_fpc_to_slotid(const char *name) {
  if (name == nullptr || std::strncmp(name, "fpc", 3) != 0 || name[3] == '\0')
    return -1;
  int n = 0;
  const char *end = name + std::strlen(name);
  auto r = std::from_chars(name + 3, end, n);
  if (r.ec != std::errc() || r.ptr != end || name[3] == '-' || name[3] == '+')
    return -1;
  return n;
}

// ---- Parsing ----

extern "C" int _qvt_hostname_tokens(const char *name, qvt_hostname_tokens_t *rec,
                                    int allow_single) {
  return tokenize(name, rec, allow_single);
}
extern "C" int qvt_hostname_tokenize(const char *name, qvt_hostname_tokens_t *rec,
                                     int allow_single) {
  return tokenize(name, rec, allow_single);
}

// Accessors: one line each, the initial value for a NULL record.
#define TOKEN_ACCESSOR(fn, field, dflt)                                                            \
  extern "C" int fn(const qvt_hostname_tokens_t *t) {                                              \
    if (t == nullptr) {                                                                            \
      errno = EINVAL;                                                                              \
      return (dflt);                                                                               \
    }                                                                                              \
    return t->field;                                                                               \
  }
// A null record sets EINVAL and returns the value kInitialTokens holds, for example -1 for the RE
// slot.
TOKEN_ACCESSOR(qvt_hostname_is_single_chassis, ht_single, 0)
TOKEN_ACCESSOR(qvt_hostname_is_multi_chassis, ht_multi, 0)
TOKEN_ACCESSOR(qvt_hostname_is_scc, ht_scc, 0)
TOKEN_ACCESSOR(qvt_hostname_is_lcc, ht_lcc, 0)
TOKEN_ACCESSOR(qvt_hostname_is_master, ht_master, 0)
TOKEN_ACCESSOR(qvt_hostname_is_re0, ht_re0, 0)
TOKEN_ACCESSOR(qvt_hostname_is_re1, ht_re1, 0)
TOKEN_ACCESSOR(qvt_hostname_to_chassis_id, ht_chassis_id, QVT_HOSTNAME_CID_NONE)
TOKEN_ACCESSOR(qvt_hostname_to_re_slotid, ht_re_slot, -1)
TOKEN_ACCESSOR(qvt_hostname_to_lcc_slot_num, ht_lcc_slot, -1)
