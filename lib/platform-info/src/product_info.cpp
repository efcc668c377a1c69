// The current platform: which row of the product table describes the running
// product, decided once per process from the product configuration file, the
// kernel and the platform-variable database, and the getters around it.
//
// Invariant: once product_info_data() has run, product_infop is never NULL.
// The row is a private copy of a table row, or, when nothing identifies a
// model, table row 5 (when "/dev/ad2s1b" opens) or row 1 itself. A model id
// that has no row with the series found (a numeric model id without a row, or
// a "series" the model lacks) takes the same fallback, so every getter and
// predicate always has a row.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

#include "path_table.h"
#include "pi_internal.h"
#include "product_table.h"
#include "sysroot.h"

// Null until product_info_data() runs. After that it points at g.current, which is an identified
// row with its overrides, or at a fallback row of product_info_table itself. In the fallback case,
// writing through it changes the shared table.
product_info_t *product_infop = nullptr;
// Holds every string field of the table once product_init_names() has joined them.
char product_string_buffer[PRODUCT_STRING_BUFFER];

namespace tavix::pinfo {
namespace {

// The keys of the product configuration file, in slot order.
constexpr const char *kConfKeys[] = {
    "model", "name", "series",  "product_line", "description", "slot", "pic",    "sfm",
    "pfe",   "re",   "chassis", "spmb",         "sib",         "pem",  "floppy", "dump-device"};
// Indexes g.conf, so the order must follow kConfKeys. The static_assert only checks that the
// counts agree.
enum ConfSlot {
  K_MODEL,
  K_NAME,
  K_SERIES,
  K_PLINE,
  K_DESC,
  K_SLOT,
  K_PIC,
  K_SFM,
  K_PFE,
  K_RE,
  K_CHASSIS,
  K_SPMB,
  K_SIB,
  K_PEM,
  K_FLOPPY,
  K_DUMP,
  K_COUNT
};
static_assert(sizeof kConfKeys / sizeof kConfKeys[0] == K_COUNT);
// Each configuration value keeps at most 63 characters plus the terminator.
constexpr size_t kSlotSize = 64;

// Every per-process cache of this file. reset_product() replaces it whole.
struct State {
  product_info_t current{};
  char conf[K_COUNT][kSlotSize]{};
  int model = 0;
  int series = 0;
  // Set before refine() runs, so the counts are refined once per process.
  bool refined = false;
  const char *product_name = nullptr;
  // 0 means not yet computed, so a base model that resolves to 0 is looked up again on each call.
  int model_or_base = 0;
  int prod_virtual = -1;
  uint8_t usf_mode = 0;
  bool usf_read = false;
  char pvi_name[20] = "pvi-model";
  bool pvi_filled = false;
  int vc_enabled_large = -1;
  int vc_enabled = -1;
  char re_name[255] = "Unknown";
  char os_pline[1024]{};
  // Table rows 1 and 5 as they were before a fallback pointed product_infop
  // at them (the refinements then change the table row itself).
  product_info_t saved_fallback{};
  // -1 when no fallback was taken; reset_product() then restores no table row.
  int saved_index = -1;
};
State g;
// Kept outside State, so reset_product() does not clear it. The table strings, already repointed
// into product_string_buffer, are joined once per process.
bool g_names_joined = false;

// Drops leading characters of set from s.
std::string_view skip(std::string_view s, std::string_view set) {
  // skip("  ;x", kBlank) gives "x". A string made only of set characters gives an empty view.
  size_t i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

constexpr std::string_view kBlank = " \t\n;";
constexpr std::string_view kStop = " =\t\n;";

// One line of the product configuration file. Keys and values are runs of
// characters up to a blank, "=", tab, newline or ";"; exactly one separator
// after the key is dropped before the blanks before the value are skipped.
void conf_line(std::string_view line) {
  line = skip(line, kBlank);
  if (line.empty() || line[0] == '#')
    return;
  // The key ends at the first stop character. A line such as "=4" has an empty key and is logged
  // and dropped.
  size_t k = line.find_first_of(kStop);
  std::string_view key = line.substr(0, k);
  if (key.empty()) {
    log(LOG_WARNING, "%s: product configuration line without a key ignored", "product_info_data");
    return;
  }
  std::string_view value;
  // A key alone on its line, such as "floppy", leaves the value empty.
  if (k != std::string_view::npos) {
    // The value's first character is taken whatever it is, so "slot = 4"
    // stores "=" (which reads as the number 0).
    std::string_view rest = skip(line.substr(k + 1), kBlank);
    if (!rest.empty())
      value = rest.substr(0, rest.find_first_of(kStop, 1));
  }
  // Unknown keys are ignored. A repeated key keeps the last value, and an empty value clears the
  // slot so that no override is applied.
  for (int i = 0; i < K_COUNT; i++) {
    if (key == kConfKeys[i]) {
      size_t n = value.size() < kSlotSize - 1 ? value.size() : kSlotSize - 1;
      if (n != 0)
        std::memcpy(g.conf[i], value.data(), n);
      g.conf[i][n] = '\0';
      return;
    }
  }
}

void read_conf_file() {
  FILE *f = std::fopen(path_veltrin_product_conf(), "r");
  // A missing file leaves every configuration slot as it was.
  if (f == nullptr)
    return;
  char buf[1024];
  // fgets hands a line longer than 1023 characters on as the next line.
  while (std::fgets(buf, sizeof buf, f) != nullptr)
    conf_line(buf);
  std::fclose(f);
}

// Decimal number at the start of text; *digits tells whether one was read.
long decimal(const char *text, bool *digits) {
  char *end = nullptr;
  // Only whether any digit was consumed matters. strtol skips leading blanks and takes a sign, so
  // " -3" reads as -3 with digits true.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  *digits = end != text;
  return v;
}

// An unsigned number with a base prefix, as the count overrides read them.
// Text that is not a number reads as 0 and is logged: the file is malformed.
uint32_t conf_number(int slot) {
  const char *text = g.conf[slot];
  char *end = nullptr;
  // Base 0 honours a prefix: "0x10" reads 16, "010" reads 8 and "10" reads 10. "-1" wraps to all
  // ones, which the signed fields then hold as -1.
  unsigned long v = std::strtoul(text, &end, 0);
  if (end == text)
    log(LOG_WARNING, "%s: product configuration value \"%s\" of %s is not a number",
        "product_info_data", text, kConfKeys[slot]);
  return static_cast<uint32_t>(v);
}

product_info_t *row_by(int model, int series) {
  // Scans up to the first row without a name or the table's end. A series below 0 matches any
  // series, and the first matching row wins.
  for (product_info_t *p = product_info_table;
       p < product_info_table + PRODUCT_TABLE_ROWS && p->pi_name != nullptr; p++)
    if (p->pi_model == model && (series < 0 || p->pi_series == series))
      return p;
  return nullptr;
}

void apply_conf_overrides(product_info_t *p) {
  // Only non-empty slots override. The string fields then point into g.conf, which lasts until
  // reset_product(). The model and series keys select the row instead of overriding it.
  if (g.conf[K_NAME][0])
    p->pi_name = g.conf[K_NAME];
  if (g.conf[K_DESC][0])
    p->pi_description = g.conf[K_DESC];
  if (g.conf[K_FLOPPY][0])
    p->pi_floppy = g.conf[K_FLOPPY];
  if (g.conf[K_PLINE][0])
    p->pi_product_line = conf_number(K_PLINE);
  if (g.conf[K_SLOT][0])
    p->pi_slot = static_cast<int32_t>(conf_number(K_SLOT));
  if (g.conf[K_PIC][0])
    p->pi_pic = static_cast<int32_t>(conf_number(K_PIC));
  if (g.conf[K_SFM][0])
    p->pi_sfm = conf_number(K_SFM);
  if (g.conf[K_RE][0])
    p->pi_re = static_cast<int32_t>(conf_number(K_RE));
  if (g.conf[K_CHASSIS][0])
    p->pi_chassis = conf_number(K_CHASSIS);
  if (g.conf[K_SPMB][0])
    p->pi_spmb = conf_number(K_SPMB);
  if (g.conf[K_SIB][0])
    p->pi_sib = static_cast<int32_t>(conf_number(K_SIB));
  if (g.conf[K_PEM][0])
    p->pi_pem = conf_number(K_PEM);
}

// Reads a cached "hw.vc." flag once (initial -1; a failed read caches 0).
int vc_flag(int *cache, const char *name) {
  // A kernel value of -1 is cached as -1 and is therefore read again on the next call.
  if (*cache == -1)
    *cache = int_or(name, 0);
  return *cache;
}

int sub_type_or(int fallback) {
  return int_or("hw.product.product_sub_type", fallback);
}

// Step 12: virtual-chassis sizes.
void refine_virtual_chassis(product_info_t *p) {
  const int m = p->pi_model;
  // With large virtual chassis on, the listed models take 32 REs, slots and FPCs. Zev takes the
  // platform variable instead, or 32 when the key is absent; any other read error leaves v at 0,
  // which is stored. The remaining steps are skipped.
  if (vc_flag(&g.vc_enabled_large, "hw.vc.enabled_large") != 0) {
    if (in_set(
            m,
            {84, 96, 136, {142, 148}, {157, 160}, 165, 166, 168, {172, 175}, 177, 178, 203, 204})) {
      p->pi_re = p->pi_slot = p->pi_fpcs = 32;
    } else if (m == kModelZev) {
      int32_t v = 0;
      pvidb_read("global.vc_large_max_members", &v, sizeof v);
      if (errno == ENOENT)
        v = 32;
      p->pi_re = p->pi_slot = p->pi_fpcs = v;
    }
    return;
  }
  // Capable models get 10 REs unless this is a multichassis virtual chassis. The kernel's
  // hw.vc.enabled flag makes any model capable.
  bool capable = in_set(m, {{40, 44},   {75, 78}, 84,         87,  91,  96,  100, 101,
                            107,        109,      {112, 117}, 119, 125, 126, 136, {142, 148},
                            {157, 160}, 165,      166,        168, 175, 178, 203, 204});
  // Zev is capable when its sub type reads 2. When the sub type cannot be read, it is capable when
  // zev mode is on.
  if (!capable && m == kModelZev) {
    int32_t st;
    if (read_int("hw.product.product_sub_type", &st))
      capable = st == 2;
    else
      capable = int_or("hw.re.zev_mode", 0) != 0;
  }
  if (!capable)
    capable = vc_flag(&g.vc_enabled, "hw.vc.enabled") != 0;
  if (capable && !nmchassis_is_mc_virtual_chassis())
    p->pi_re = 10;
  if (m != kModelZev)
    return;
  int32_t fpcs = 0;
  uint8_t vc_capable = 0;
  int r1 = pvidb_read("platform.fpc_count", &fpcs, sizeof fpcs);
  int r2 = pvidb_read("platform.virtual_chassis_capable", &vc_capable, 1);
  // A Zev that is not virtual-chassis capable takes the platform FPC count as its slot and FPC
  // counts; both reads must succeed.
  if (r1 == 0 && r2 == 0 && vc_capable == 0)
    p->pi_slot = p->pi_fpcs = fpcs;
  int32_t modular = 0;
  pvidb_read("platform.is_modular_chassis", &modular, sizeof modular);
  // A modular chassis always takes the FPC count. If the second read fails, fpcs keeps the earlier
  // value, which is 0 when the first read failed too.
  if (modular != 0) {
    pvidb_read("platform.fpc_count", &fpcs, sizeof fpcs);
    p->pi_slot = p->pi_fpcs = fpcs;
  }
}

// Steps 10 to 13: counts the kernel and the platform variables report.
void refine(product_info_t *p) {
  // Later steps overwrite earlier ones. For example, a readable max_pic_supported replaces
  // whatever max_pics set.
  int32_t v;
  if (p->pi_flags & PRODUCT_F_ATTRIB) {
    if (read_int("hw.product.max_fpcs", &v) && v >= 1)
      p->pi_fpcs = v;
    if (read_int("hw.product.max_sibs", &v) && v >= 1)
      p->pi_sib = v;
    // A readable max_res below 1 keeps the row's count. Only an unreadable one falls back to
    // platform.re_count.
    if (read_int("hw.product.max_res", &v)) {
      if (v >= 1)
        p->pi_re = v;
    } else {
      int32_t rc = 0;
      if (pvidb_read("platform.re_count", &rc, sizeof rc) == 0)
        p->pi_re = rc;
    }
    if (read_int("hw.product.max_pics", &v) && v >= 1)
      p->pi_pic = v;
  }

  // Runs before the cluster and multichassis predicates below.
  nmchassis_setup_capabilities();
  if (nmchassis_cluster_is_enabled()) {
    // A cluster doubles the slot count: 12 slots give 24.
    p->pi_slot = wrap_add(p->pi_slot, p->pi_slot); // the conf file may give any count
  } else if (nmchassis_is_mc_qora_virtual_chassis()) {
    p->pi_slot = nmchassis_get_router_max_fpc_slots();
    p->pi_fpcs = nmchassis_get_max_logical_fpc_slots_per_chassis();
  } else if (nmchassis_is_tesh_sfc()) {
    p->pi_slot = nmchassis_get_router_max_fpc_slots();
    p->pi_chassis = 9;
  } else if (nmchassis_is_mc_zelo_virtual_chassis()) {
    p->pi_slot = 128;
  }

  refine_virtual_chassis(p);

  if (read_int("hw.product.pvi.config.global.max_pic_supported", &v))
    p->pi_pic = v;
  if (p->pi_model == kModelZev) {
    if (read_int("hw.product.pvi.config.global.product_line", &v))
      p->pi_product_line = static_cast<uint32_t>(v);
    if (read_int("hw.product.pvi.config.platform.spmb_count", &v))
      p->pi_spmb = static_cast<uint32_t>(v);
  }
  if (read_int("hw.product.router_max_pfe_per_fpc", &v))
    p->pi_pfe = static_cast<uint32_t>(v);
  if (p->pi_model == kModelZev && int_or("hw.product.pvi.config.platform.fabric_enable", 0) == 1)
    p->pi_flags |= PRODUCT_F_FABRIC;
}

// The fallback row: table row 5 when "/dev/ad2s1b" opens, else row 1.
void select_fallback() {
  // Opened under the sysroot. Only whether the open succeeds matters.
  int fd = ::open(tavix::sysroot_path("/dev/ad2s1b").c_str(), O_RDONLY);
  int idx = 1;
  if (fd >= 0) {
    ::close(fd);
    idx = 5;
  }
  g.model = idx;
  // Saved before product_infop points at the table row, because refine() and product_info_fix()
  // then write into that row and reset_product() must restore it.
  g.saved_fallback = product_info_table[idx];
  g.saved_index = idx;
  product_infop = &product_info_table[idx];
}

// The pvi model name: filled once a read succeeds.
const char *pvi_model_name() {
  // pvi_name holds "pvi-model" until a read succeeds, and the reads are retried on every call
  // until then. Sub types 1 and 4 try the platform name first.
  if (g.pvi_filled)
    return g.pvi_name;
  int st = int_or("hw.product.product_sub_type", -1);
  if ((st == 1 || st == 4) &&
      read_text("hw.product.pvi.config.platform.name", g.pvi_name, sizeof g.pvi_name)) {
    g.pvi_filled = true;
    return g.pvi_name;
  }
  if (read_text("hw.product.pvi_model", g.pvi_name, sizeof g.pvi_name))
    g.pvi_filled = true;
  return g.pvi_name;
}

} // namespace

void reset_product() {
  // The table row is restored before g is cleared, because g holds the saved copy.
  if (g.saved_index >= 0)
    product_info_table[g.saved_index] = g.saved_fallback;
  g = State();
  // The next product_info_data() call identifies the platform again.
  product_infop = nullptr;
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

extern "C" void product_init_names(void) {
  // Copies each string field of every row into product_string_buffer and repoints the field there.
  // A field that does not fit is cut to the room left, and fields after the buffer is full become
  // "". With a 10-byte buffer, "abc" takes bytes 0-3, "defghij" is cut to "defgh" in bytes 4-9,
  // and the next field gets "".
  if (g_names_joined)
    return;
  g_names_joined = true;
  size_t pos = 0;
  auto join = [&pos](const char *&field) {
    if (field == nullptr)
      return;
    if (pos >= PRODUCT_STRING_BUFFER) {
      field = "";
      return;
    }
    char *dst = product_string_buffer + pos;
    size_t room = PRODUCT_STRING_BUFFER - pos - 1;
    size_t n = std::strlen(field);
    if (n > room)
      n = room;
    std::memmove(dst, field, n);
    dst[n] = '\0';
    field = dst;
    pos += n + 1;
  };
  for (product_info_t *p = product_info_table;
       p < product_info_table + PRODUCT_TABLE_ROWS && p->pi_name != nullptr; p++) {
    join(p->pi_ident);
    join(p->pi_name);
    join(p->pi_alias);
    join(p->pi_description);
  }
}

extern "C" product_info_t *product_info_data(void) {
  // After the first call the row stays fixed for the process, until reset_product().
  if (product_infop != nullptr)
    return product_infop;
  product_init_names();

  // Cleared first so a failed kernel read leaves no model text. The configuration file is read
  // after the kernel, so its "model" line takes precedence.
  g.conf[K_MODEL][0] = '\0';
  read_text("hw.product.model", g.conf[K_MODEL], kSlotSize);
  read_conf_file();

  g.model = 0;
  // The model text is matched against each row's name and description, and the first match wins.
  // Failing that, a non-zero leading decimal is taken as the model id, so "17" gives 17 and "abc"
  // gives 0.
  for (product_info_t *p = product_info_table;
       p < product_info_table + PRODUCT_TABLE_ROWS && p->pi_name != nullptr; p++) {
    if (std::strcmp(p->pi_name, g.conf[K_MODEL]) == 0 ||
        (p->pi_description != nullptr && std::strcmp(p->pi_description, g.conf[K_MODEL]) == 0)) {
      g.model = p->pi_model;
      break;
    }
  }
  if (g.model == kModelNone) {
    bool digits;
    long v = decimal(g.conf[K_MODEL], &digits);
    g.model = (digits && v != 0) ? static_cast<int>(v) : 0;
  }

  if (g.model != kModelNone) {
    bool digits;
    // The series defaults to 1 when absent, 0 or negative. For kModelRolmSeries, the kernel's
    // hw.re.model picks 1 for "rolm8100" and 2 for any other text.
    long s = decimal(g.conf[K_SERIES], &digits);
    g.series = static_cast<int>(s);
    if (g.series <= 0 && g.model == kModelRolmSeries) {
      char model_text[1024];
      if (read_text("hw.re.model", model_text, sizeof model_text))
        g.series = std::strcmp(model_text, "rolm8100") == 0 ? 1 : 2;
    }
    if (g.series < 1)
      g.series = 1;
    // The row is copied, so the overrides and refinements change g.current and not the table.
    product_info_t *row = row_by(g.model, g.series);
    if (row != nullptr) {
      g.current = *row;
      product_infop = &g.current;
      apply_conf_overrides(product_infop);
    } else {
      log(LOG_WARNING, "%s: no product row for model %d series %d", "product_info_data", g.model,
          g.series);
      g.model = 0;
    }
  }

  // Runs before the fallback, so it only acts on an identified row.
  product_info_fix();

  if (g.model == kModelNone)
    select_fallback();

  if (!g.refined) {
    // product_infop is already set here, so any call back into product_info_data() during
    // refinement returns the row instead of starting over.
    g.refined = true;
    refine(product_infop);
  }
  return product_infop;
}

extern "C" void product_info_fix(void) {
  // Only kModelPelka820 with a row is relabelled, from the first 20 bytes of /var/db/platform. Any
  // content other than the two names relabels it pelka820.
  if (g.model != kModelPelka820 || product_infop == nullptr)
    return;
  int fd = ::open(tavix::sysroot_path("/var/db/platform").c_str(), O_RDONLY);
  if (fd < 1) {
    if (fd == 0)
      ::close(fd);
    return;
  }
  char data[20];
  ssize_t n = ::read(fd, data, sizeof data);
  if (n <= 0) {
    ::close(fd);
    return;
  }
  // The first n bytes are compared, so a prefix of a name matches and a
  // trailing newline does not.
  product_info_t *p = product_infop;
  size_t len = static_cast<size_t>(n);
  if (std::strncmp(data, "pelka2300", len) == 0) {
    p->pi_name = p->pi_alias = "pelka2300";
    p->pi_description = "corbel";
  } else if (std::strncmp(data, "pelka5800", len) == 0) {
    p->pi_name = p->pi_alias = "pelka5800";
    p->pi_description = "tamrick";
  } else {
    p->pi_name = p->pi_alias = "pelka820";
    p->pi_description = "wellart";
  }
  ::close(fd);
}

extern "C" product_info_t *product_info_bymodel(int model) {
  // Returns the first row of model, whatever its series. It does not select or initialise the
  // current row.
  return row_by(model, -1);
}

extern "C" product_info_t *product_info_by_name_or_desc(const char *text) {
  if (text == nullptr)
    return nullptr;
  // Initialises the current row first. The scan ends at the first row without a description.
  product_info_data();
  for (product_info_t *p = product_info_table;
       p < product_info_table + PRODUCT_TABLE_ROWS && p->pi_name != nullptr; p++) {
    if (p->pi_description == nullptr)
      return nullptr;
    if (std::strcmp(p->pi_name, text) == 0 || std::strcmp(p->pi_description, text) == 0)
      return p;
  }
  return nullptr;
}

extern "C" int product_model_byname(const char *name) {
  // Exact, case-sensitive name match; 0 when no row matches or name is null.
  if (name == nullptr)
    return 0;
  for (product_info_t *p = product_info_table;
       p < product_info_table + PRODUCT_TABLE_ROWS && p->pi_name != nullptr; p++)
    if (std::strcmp(p->pi_name, name) == 0)
      return p->pi_model;
  return 0;
}

extern "C" const char *product_get_model_name(int model) {
  if (model < 0 || model > PRODUCT_MODEL_MAX)
    return nullptr;
  // Zev and virtual models are named by the pvi model name. A row described as "zorna4" is named
  // by its description.
  if (model == kModelZev || model == kModelVirtual)
    return pvi_model_name();
  const product_info_t *p = row_by(model, -1);
  if (p == nullptr)
    return nullptr;
  if (p->pi_description != nullptr && std::strcmp(p->pi_description, "zorna4") == 0)
    return p->pi_description;
  return p->pi_name;
}

extern "C" const char *product_get_model_desc(int model) {
  if (model < 0 || model > PRODUCT_MODEL_MAX)
    return nullptr;
  const product_info_t *p = row_by(model, -1);
  return p != nullptr ? p->pi_description : nullptr;
}

extern "C" const char *product_get_product_line(unsigned idx) {
  return idx < PRODUCT_LINE_ROWS ? product_line_table[idx] : nullptr;
}

extern "C" const char *product_get_os_pline(unsigned code) {
  // Codes within the table's range index it from PRODUCT_OS_PLINE_FIRST. Codes outside it, or with
  // an empty entry, fall through.
  if (code >= PRODUCT_OS_PLINE_FIRST &&
      code < PRODUCT_OS_PLINE_FIRST + static_cast<unsigned>(PRODUCT_OS_PLINE_ROWS) &&
      product_os_pline_table[code - PRODUCT_OS_PLINE_FIRST] != nullptr)
    return product_os_pline_table[code - PRODUCT_OS_PLINE_FIRST];
  if (cur_model() == kModelZev) {
    int st = sub_type_or(-1);
    if (st == 1 || st == 4) {
      // Zev sub types 1 and 4 read the vosd product line again on each call. A failed read leaves
      // the previous value, and "tavix" is returned while that value is empty.
      pvidb_read("vosd.vosd_product_line", g.os_pline, sizeof g.os_pline);
      g.os_pline[sizeof g.os_pline - 1] = '\0';
      return g.os_pline[0] ? g.os_pline : "tavix";
    }
  }
  // Code 14 alone gets "tavix-brelo".
  return code == 14 ? "tavix-brelo" : "tavix";
}

extern "C" const char *product_get_os(void) {
  const product_info_t *p = product_info_data();
  // The current row's product line selects the OS name.
  return product_get_os_pline(p != nullptr ? p->pi_product_line : 0);
}

extern "C" int product_model_or_base_model(void) {
  if (g.model_or_base != 0)
    return g.model_or_base;
  const product_info_t *p = product_info_data();
  int v = p != nullptr ? p->pi_model : 0;
  // Attribute-driven products report their base model by name. An unreadable name keeps the row's
  // model, while an unknown name gives 0, which is not cached.
  if (p != nullptr && (p->pi_flags & PRODUCT_F_ATTRIB)) {
    char base[20];
    if (read_text("hw.product.pvi.config.platform.base_model", base, sizeof base))
      v = product_model_byname(base);
  }
  g.model_or_base = v;
  return v;
}

extern "C" void product_model_change_fix(void) {
  if (product_infop == nullptr)
    product_info_data();
  int32_t zev, st;
  // In zev mode with sub type 4, the current row is relabelled as Zev. In the fallback case that
  // row is the shared table row.
  if (read_int("hw.re.zev_mode", &zev) && zev != 0 &&
      read_int("hw.product.product_sub_type", &st) && st == 4 && product_infop != nullptr)
    product_infop->pi_model = kModelZev;
  if (product_infop == nullptr)
    log(LOG_ERR, "%s: Failed to set required platform model\n", "product_model_change_fix");
}

extern "C" const char *product_oem_model_name(void) {
  // The customer id defaults to 0, and without an OEM model the result is nullptr. Uses
  // product_infop without selecting it, falling back to cur_model().
  int32_t cust = int_or("hw.chassis.customerid", 0);
  int model = product_infop != nullptr ? product_infop->pi_model : cur_model();
  int32_t oem;
  if (!read_int("hw.chassis.oem_model", &oem))
    return nullptr;
  // The entry must match model, customer and OEM id together.
  for (const product_oem_t &o : product_oem_table)
    if (o.po_model == model && static_cast<int32_t>(o.po_customer) == cust &&
        static_cast<int32_t>(o.po_oem) == oem)
      return o.po_name;
  return nullptr;
}

extern "C" const char *get_product_name(void) {
  // Cached after the first call. The OEM name wins, then the pvi name in zev mode or for the
  // virtual model, then the row name.
  if (g.product_name != nullptr)
    return g.product_name;
  const char *name = product_oem_model_name();
  if (name == nullptr) {
    if (int_or("hw.re.zev_mode", 0) != 0 || cur_model() == kModelVirtual)
      name = pvi_model_name();
    else
      name = product_info_data()->pi_name;
  }
  g.product_name = name;
  return name != nullptr ? name : "";
}

extern "C" const char *get_product_model_name(void) {
  const char *name = product_oem_model_name();
  if (name != nullptr)
    return name;
  int m = cur_model();
  if (m == kModelZev || m == kModelVirtual)
    return pvi_model_name();
  // Not cached; returns nullptr before any row is selected.
  return product_infop != nullptr ? product_infop->pi_alias : nullptr;
}

extern "C" const char *get_re_name(void) {
  int m = cur_model();
  // For Zev, the platform RE identity is used when present. A read error other than no entry
  // returns the last stored name, and only a missing key falls through to the kernel's hw.re.name.
  // Every caller shares g.re_name, so a later call may overwrite the text returned.
  if (m == kModelZev) {
    char tmp[sizeof g.re_name];
    int r = pvidb_read("platform.re_identity", tmp, sizeof tmp);
    if (r == 0) {
      tmp[sizeof tmp - 1] = '\0';
      std::memcpy(g.re_name, tmp, sizeof tmp);
      return g.re_name;
    }
    if (errno != ENOENT)
      return g.re_name;
  } else if (m == kModelVirtual) {
    // The virtual model never reads the kernel. A failed read returns the previous name, "Unknown"
    // at first.
    char tmp[sizeof g.re_name];
    if (pvidb_read("platform.re_name", tmp, sizeof tmp) == 0) {
      tmp[sizeof tmp - 1] = '\0';
      std::memcpy(g.re_name, tmp, sizeof tmp);
    }
    return g.re_name;
  }
  read_text("hw.re.name", g.re_name, sizeof g.re_name);
  return g.re_name;
}

extern "C" int get_lc_slotid(void) {
  return int_or("hw.lc.slotid", 0);
}
extern "C" int get_re_slotid(void) {
  return int_or("hw.re.slotid", 0);
}
extern "C" int get_re_type(void) {
  return int_or("hw.re.type", 0);
}
extern "C" int get_re_role(void) {
  return int_or("hw.re.role", 0);
}

extern "C" int get_re_installed_memory(void) {
  int32_t v;
  if (!read_int("hw.512binstalledmem", &v))
    return 0;
  // Divides by 2048, rounding half up: 4096 gives 2, 3071 gives 1 and 3072 gives 2. The 64-bit sum
  // keeps the largest int from overflowing.
  return static_cast<int>((static_cast<int64_t>(v) + 1024) >> 11);
}

extern "C" int is_qinstall_ggsn(void) {
  return int_or("hw.re.ggsn_package", 0) != 0;
}

extern "C" int is_usf_mode(void) {
  // Cached only after a successful read. Until then 0 is returned and the read is retried.
  if (!g.usf_read) {
    uint8_t v;
    if (read_u8("hw.product.pvi.config.platform.usf_mode", &v)) {
      g.usf_mode = v;
      g.usf_read = true;
    }
  }
  return g.usf_mode;
}

extern "C" int is_prod_virtual(void) {
  // Read once; a failed read caches 0.
  if (g.prod_virtual == -1)
    g.prod_virtual = int_or("hw.re.prod_is_virt", 0);
  return g.prod_virtual;
}

extern "C" int product_console_redirect_disabled(void) {
  return int_or("hw.vc.disable_console_redirect", 0) != 0;
}

extern "C" int product_tulkazev_switching_supported(void) {
  // True only for the virtual model whose pvi name is exactly "tulka2600".
  if (cur_model() != kModelVirtual)
    return 0;
  return std::strcmp(pvi_model_name(), "tulka2600") == 0;
}
