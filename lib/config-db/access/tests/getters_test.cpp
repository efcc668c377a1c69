// The typed getters on a configuration holding one attribute of every type
// they read: each member against each attribute type in every lookup form,
// defaults, holds, changed-only objects, texts and addresses, and the
// differences of the by-id and by-cursor forms.
#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "config_fixture.h"
#include "ddl_access.h"
#include "ddl_groups.h"
#include "logging.h"
#include "ppool.h"
#include "schema_client.h"

using namespace tavix::testing;

namespace {

// Attribute ids are positions among t's children, in this order.
const char *const kGetterSchema = R"(
package qkernel 0xb85c0935
package tavix-appaccel 1
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/t type=object model=2 flags=config eaid-map=1
node veltrin-config/t/sb type=sbyte flags=config value-size=1 model=1
node veltrin-config/t/sh type=short flags=config value-size=2 model=1
node veltrin-config/t/si type=sint flags=config value-size=4 model=1
node veltrin-config/t/s64 type=int64 flags=config value-size=8 model=1
node veltrin-config/t/ub type=ubyte flags=config value-size=1 model=1
node veltrin-config/t/us type=ushort flags=config value-size=2 model=1
node veltrin-config/t/u type=uint flags=config value-size=4 model=1 eaid=0:40
node veltrin-config/t/u64 type=uint64 flags=config value-size=8 model=1
node veltrin-config/t/tm type=time flags=config value-size=8 model=1
node veltrin-config/t/tg type=toggle flags=config value-size=1 model=1
node veltrin-config/t/s type=string flags=config value-size=6000 model=1
node veltrin-config/t/p4 type=ipv4prefix flags=config value-size=8 model=1
node veltrin-config/t/p4only type=ipv4prefix-only flags=config value-size=8 model=1
node veltrin-config/t/p4m type=ipv4prefix-mandatory flags=config value-size=8 model=1
node veltrin-config/t/ip type=ipaddr flags=config value-size=64 model=1
node veltrin-config/t/pfx type=ipprefix flags=config value-size=64 model=1
node veltrin-config/t/fc type=fc-addr flags=config value-size=12 model=1
node veltrin-config/t/wwn type=wwn flags=config value-size=24 model=1
node veltrin-config/t/r type=range flags=config value-size=64 model=1
node veltrin-config/t/r-alpha type=range flags=config value-size=64 model=1
node veltrin-config/t/r-junk type=range flags=config value-size=64 model=1
node veltrin-config/t/r-order type=range flags=config value-size=64 model=1
node veltrin-config/t/dflt type=uint flags=config value-size=4 model=1 default=30
node veltrin-config/t/inact type=uint flags=config value-size=4 model=1 default=7
node veltrin-config/t/unsup type=uint flags=config value-size=4 model=1 product-support=0
node veltrin-config/t/sub type=object model=2 flags=config
node veltrin-config/t/sub/x type=uint flags=config value-size=4 model=1
node veltrin-config/t/empty type=object model=2 flags=config
node veltrin-config/t/long type=string flags=config value-size=6000 model=1
)";

// Internal ids (positions) of a few attributes of t.
constexpr int kAidSh = 1;
// The positions follow the schema order: sb 0, sh 1, si 2, s64 3, ub 4, us 5, u 6, …, tg 9, s 10.
constexpr int kAidU = 6;
constexpr int kAidS = 10;
// The external id of u for package qkernel.
constexpr int kExtU = 40;

// SetUp commits one object t with a value for each attribute, marks inact inactive, opens as
// qkernel, and keeps a handle to t in t_. TearDown releases that handle.
class Getters : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    write_schema(root_, kGetterSchema);
    Committer c(root_);
    c.package_sequence("qkernel", kPackageSequence);
    void *t = c.make(c.root(), "t");
    // Texts are parsed per attribute type. dflt is left unset so its schema default applies, and
    // long's 5000 characters are longer than the shared text buffer's 1024.
    const std::pair<const char *, std::string> values[] = {
        {"sb", "-5"},
        {"sh", "-300"},
        {"si", "-70000"},
        {"s64", "-5000000000"},
        {"ub", "200"},
        {"us", "60000"},
        {"u", "4000000000"},
        {"u64", "10000000000"},
        {"tm", "2020-01-02.03:04:05"},
        {"tg", "tg"},
        {"s", "abcde"},
        {"p4", "10.1.2.0/24"},
        {"p4only", "10.9.0.0/16"},
        {"p4m", "192.168.1.0/30"},
        {"ip", "10.0.0.1"},
        {"pfx", "2001:db8::/32"},
        {"fc", "1.2.3"},
        {"wwn", "10:00:00:00:c9:12:34:56"},
        {"r", "10-20"},
        {"r-alpha", "abc-5"},
        {"r-junk", "1x-5"},
        {"r-order", "20-10"},
        {"inact", "5"},
        {"unsup", "9"},
        {"long", std::string(5000, 'm')},
    };
    for (const auto &[name, text] : values)
      c.set(t, (std::string("t/") + name).c_str(), text.c_str());
    void *sub = c.make(t, "t/sub");
    c.set(sub, "t/sub/x", "1");
    c.make(t, "t/empty");
    // The flag is set on the committed copy before commit(), so readers see inact as configured
    // but inactive.
    void *inact = dom_get_child_by_name(t, "inact", 0);
    ASSERT_NE(inact, nullptr);
    ddl_object_flags_set(inact, DOF_INACTIVE);
    c.commit();
    // The reader opens only after the commit, so it sees the finished data.
    open();
    const char *path[] = {"t", nullptr};
    t_ = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override {
    varnel_release(t_);
    ConfigTest::TearDown();
  }
  void open(const char *package = "qkernel", uint32_t seq = kPackageSequence) {
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", package, seq, 0), nullptr);
  }
  // The id a daemon of the open package reads an attribute of t by.
  int aid_of(const char *name) {
    // Under package id 0, u is read by its external id 40. Every other name, and every name under
    // another package, uses the internal position reported for t_.
    return strcmp(name, "u") == 0 && ddl_current_package_id() == 0
               ? kExtU
               : int(varnel_object_get_aid(t_, name));
  }
  void *t_ = nullptr;
};

// Where a read looks: the same attribute named three ways.
enum class Form { kName, kAid, kDap };
const char *form_name(Form f) {
  return f == Form::kName ? "by name" : f == Form::kAid ? "by aid" : "by dap";
}

// A Where carries all three lookup keys. A read uses only the one its form picks, and kDap
// requires dap to be positioned on the attribute already.
struct Where {
  Form form;
  void *obj;
  const char *name;
  int aid;
  dap_t *dap;
};

// One scalar member in its three forms.
struct Scalar {
  const char *member;
  int type;
  // width and is_signed tell widen how to sign-extend the bytes a member wrote.
  size_t width;
  bool is_signed;
  int (*read)(const Where &, void *);
};

template <class T, int (*N)(void *, const char *, T *), int (*A)(void *, int, T *),
          int (*D)(dap_t *, T *)>
Scalar scalar(const char *member, int type) {
  // N, A and D are template arguments rather than captures, so the lambda has no captures and
  // converts to the plain function pointer Scalar stores.
  return Scalar{member, type, sizeof(T), std::is_signed_v<T>, [](const Where &w, void *out) {
                  T *p = static_cast<T *>(out);
                  switch (w.form) {
                  case Form::kName:
                    return N(w.obj, w.name, p);
                  case Form::kAid:
                    return A(w.obj, w.aid, p);
                  case Form::kDap:
                    return D(w.dap, p);
                  }
                  // This is reached only for a Form value outside the three enumerators.
                  return -1;
                }};
}

// Each entry's type is the only attribute type its member is expected to accept. The tests require
// an exact match.
const Scalar kScalars[] = {
    scalar<int8_t, dax_get_sbyte_by_name, dax_get_sbyte_by_aid, dax_get_sbyte_by_dap>("sbyte",
                                                                                      TYPE_SBYTE),
    scalar<int16_t, dax_get_short_by_name, dax_get_short_by_aid, dax_get_short_by_dap>("short",
                                                                                       TYPE_SHORT),
    scalar<int32_t, dax_get_int_by_name, dax_get_int_by_aid, dax_get_int_by_dap>("int", TYPE_SINT),
    scalar<int64_t, dax_get_int64_by_name, dax_get_int64_by_aid, dax_get_int64_by_dap>("int64",
                                                                                       TYPE_SINT64),
    scalar<uint8_t, dax_get_ubyte_by_name, dax_get_ubyte_by_aid, dax_get_ubyte_by_dap>("ubyte",
                                                                                       TYPE_UBYTE),
    scalar<uint16_t, dax_get_ushort_by_name, dax_get_ushort_by_aid, dax_get_ushort_by_dap>(
        "ushort", TYPE_USHORT),
    scalar<uint32_t, dax_get_uint_by_name, dax_get_uint_by_aid, dax_get_uint_by_dap>("uint",
                                                                                     TYPE_UINT),
    scalar<uint64_t, dax_get_uint64_by_name, dax_get_uint64_by_aid, dax_get_uint64_by_dap>(
        "uint64", TYPE_UINT64),
    scalar<time_t, dax_get_time_by_name, dax_get_time_by_aid, dax_get_time_by_dap>("time",
                                                                                   TYPE_TIME),
    scalar<ddl_toggle_t, dax_get_toggle_by_name, dax_get_toggle_by_aid, dax_get_toggle_by_dap>(
        "toggle", TYPE_TOGGLE),
};

// A time given without a zone is local time, as the time parser reads it.
int64_t local_time(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // tm_isdst of -1 lets mktime decide whether daylight saving applies, so the expected value
  // matches a zone-less local reading in any time zone.
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

// The scalar attributes and what each holds.
struct Attr {
  const char *name;
  int type;
  int64_t value;
};
// The test expects a scalar read to succeed only where value's type equals the member's type. The
// zero values of s and p4 are never compared because no scalar member accepts those types.
const Attr kAttrs[] = {
    {"sb", TYPE_SBYTE, -5},
    {"sh", TYPE_SHORT, -300},
    {"si", TYPE_SINT, -70000},
    {"s64", TYPE_SINT64, -5000000000LL},
    {"ub", TYPE_UBYTE, 200},
    {"us", TYPE_USHORT, 60000},
    {"u", TYPE_UINT, 4000000000LL},
    {"u64", TYPE_UINT64, 10000000000LL},
    {"tm", TYPE_TIME, local_time(2020, 1, 2, 3, 4, 5)},
    {"tg", TYPE_TOGGLE, 1},
    {"dflt", TYPE_UINT, 30},    // absent: the schema default
    {"inact", TYPE_UINT, 7},    // configured but inactive: the default
    {"s", TYPE_STRING, 0},      // a text is never read as a number
    {"p4", TYPE_IPV4PREFIX, 0}, // nor an address
};

// Sign-extends by width. For example, sbyte -5 writes 0xfb, which becomes -5, while ubyte 200
// stays 200. Widths other than 1, 2 and 4 are read as 8 bytes.
int64_t widen(const Scalar &s, const uint8_t *bytes) {
  switch (s.width) {
  case 1:
    return s.is_signed ? int64_t(int8_t(bytes[0])) : int64_t(bytes[0]);
  case 2: {
    uint16_t v;
    memcpy(&v, bytes, 2);
    return s.is_signed ? int64_t(int16_t(v)) : int64_t(v);
  }
  case 4: {
    uint32_t v;
    memcpy(&v, bytes, 4);
    return s.is_signed ? int64_t(int32_t(v)) : int64_t(v);
  }
  default: {
    int64_t v;
    memcpy(&v, bytes, 8);
    return v;
  }
  }
}

TEST_F(Getters, EveryScalarMemberOnEveryAttributeTypeInEveryForm) {
  // Once every member has run in every form, the hold count must equal its starting value.
  const long holds = ppool_holds(nullptr);
  for (const Attr &a : kAttrs) {
    for (const Scalar &s : kScalars) {
      for (Form f : {Form::kName, Form::kAid, Form::kDap}) {
        SCOPED_TRACE(std::string(s.member) + " on " + a.name + " " + form_name(f));
        dap_t dap;
        dax_init_dap(&dap);
        Where w{f, t_, a.name, aid_of(a.name), &dap};
        // Only dflt and inact, the uint attributes with nonzero expected values, may fail to get a
        // cursor. They are absent or inactive.
        if (f == Form::kDap && !varnel_attribute_by_name(t_, a.name, &dap)) {
          // Absent and inactive attributes have no cursor to read.
          EXPECT_TRUE(a.type == TYPE_UINT && a.value != 0) << "not found";
          continue;
        }
        uint8_t out[8];
        // Filling with 0xa5 shows whether a read of the wrong type wrote any byte.
        memset(out, 0xa5, sizeof out);
        int ok = s.read(w, out);
        dax_release_dap(&dap);
        if (a.type != s.type) {
          EXPECT_EQ(ok, 0);
          for (uint8_t b : out)
            ASSERT_EQ(b, 0xa5) << "a wrong type wrote its output";
          continue;
        }
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(widen(s, out), a.value);
      }
    }
  }
  // Unsupported on this product: not found in any form; the root and NULLs.
  uint32_t u = 0;
  // unsup is product-support=0, so it is not found by name or by id.
  EXPECT_EQ(dax_get_uint_by_name(t_, "unsup", &u), 0);
  EXPECT_EQ(dax_get_uint_by_aid(t_, aid_of("unsup"), &u), 0);
  EXPECT_EQ(dax_get_uint_by_name(t_, "no-such", &u), 0);
  EXPECT_EQ(dax_get_uint_by_name(t_, nullptr, &u), 0);
  EXPECT_EQ(dax_get_uint_by_name(t_, "u", nullptr), 0);
  EXPECT_EQ(dax_get_uint_by_dap(nullptr, &u), 0);
  EXPECT_EQ(dax_get_uint_by_name(nullptr, "t", &u), 0); // t is an object, not a uint
  EXPECT_EQ(ppool_holds(nullptr), holds);
}

// The members that deliver texts, addresses and ranges, in their three forms
// into one buffer; which attribute types each accepts.
struct Other {
  // accepts says which attribute types the member must succeed on. read writes its result into one
  // shared 64-byte buffer.
  const char *member;
  bool (*accepts)(int type);
  int (*read)(const Where &, uint8_t *out);
};

bool is_ipv4prefix(int t) {
  return t == TYPE_IPV4PREFIX;
}
bool any_type(int) {
  return true;
}

// The lambda picks one call expression per form. The w and out in those calls are the lambda's own
// parameters.
#define OTHER_FORMS(call_name, call_aid, call_dap)                                                 \
  [](const Where &w, uint8_t *out) {                                                               \
    switch (w.form) {                                                                              \
    case Form::kName:                                                                              \
      return call_name;                                                                            \
    case Form::kAid:                                                                               \
      return call_aid;                                                                             \
    case Form::kDap:                                                                               \
      return call_dap;                                                                             \
    }                                                                                              \
    return -1;                                                                                     \
  }

// Pairs such as address and mask, or low and high, go into the buffer's first and second 32-bit
// words.
uint32_t *words(uint8_t *out) {
  return reinterpret_cast<uint32_t *>(out);
}
int *ints(uint8_t *out) {
  return reinterpret_cast<int *>(out);
}

// stringr is given 64 bytes. ipprefix puts the family in int 0, the prefix length in int 1, and up
// to 16 address bytes from offset 8. delim_addr writes 3 bytes.
const Other kOthers[] = {
    {"stringr", any_type,
     OTHER_FORMS(dax_get_stringr_by_name(w.obj, w.name, reinterpret_cast<char *>(out), 64),
                 dax_get_stringr_by_aid(w.obj, w.aid, reinterpret_cast<char *>(out), 64),
                 dax_get_stringr_by_dap(w.dap, reinterpret_cast<char *>(out), 64))},
    {"ipv4prefix", is_ipv4prefix,
     OTHER_FORMS(dax_get_ipv4prefix_by_name(w.obj, w.name, words(out), words(out) + 1),
                 dax_get_ipv4prefix_by_aid(w.obj, w.aid, words(out), words(out) + 1),
                 dax_get_ipv4prefix_by_dap(w.dap, words(out), words(out) + 1))},
    {"ipv4prefixonly", [](int t) { return t == TYPE_IPV4PREFIX_ONLY; },
     OTHER_FORMS(dax_get_ipv4prefixonly_by_name(w.obj, w.name, words(out), words(out) + 1),
                 dax_get_ipv4prefixonly_by_aid(w.obj, w.aid, words(out), words(out) + 1),
                 dax_get_ipv4prefixonly_by_dap(w.dap, words(out), words(out) + 1))},
    {"ipv4prefixmandatory", [](int t) { return t == TYPE_IPV4PREFIX_MANDATORY; },
     OTHER_FORMS(dax_get_ipv4prefixmandatory_by_name(w.obj, w.name, words(out), words(out) + 1),
                 dax_get_ipv4prefixmandatory_by_aid(w.obj, w.aid, words(out), words(out) + 1),
                 dax_get_ipv4prefixmandatory_by_dap(w.dap, words(out), words(out) + 1))},
    // IP texts of the address and prefix types (not the 8-byte IPv4 forms).
    {"ipprefix",
     [](int t) {
       return t == TYPE_IPADDR || t == TYPE_IPPREFIX || t == TYPE_IPV4PREFIX ||
              t == TYPE_IPV4PREFIX_ONLY || t == TYPE_IPV4PREFIX_MANDATORY;
     },
     OTHER_FORMS(dax_get_ipprefix_by_name(w.obj, w.name, ints(out), out + 8, 16, ints(out) + 1),
                 dax_get_ipprefix_by_aid(w.obj, w.aid, ints(out), out + 8, 16, ints(out) + 1),
                 dax_get_ipprefix_by_dap(w.dap, ints(out), out + 8, 16, ints(out) + 1))},
    {"delim_addr", [](int t) { return t == TYPE_FC_ADDR; },
     OTHER_FORMS(dax_get_delim_addr_by_name(w.obj, w.name, out, 3, 'd'),
                 dax_get_delim_addr_by_aid(w.obj, w.aid, out, 3, 'd'),
                 dax_get_delim_addr_by_dap(w.dap, out, 3, 'd'))},
    {"range", [](int t) { return t == TYPE_RANGE; },
     OTHER_FORMS(dax_get_range_by_name(w.obj, w.name, words(out), words(out) + 1),
                 dax_get_range_by_aid(w.obj, w.aid, words(out), words(out) + 1),
                 dax_get_range_by_dap(w.dap, words(out), words(out) + 1))},
};

// The buffer is zeroed before each read and compared whole across forms, so even a failed read
// must leave the same bytes in every form.
TEST_F(Getters, EveryOtherMemberOnEveryAttributeTypeAgreesInEveryForm) {
  const long holds = ppool_holds(nullptr);
  const Attr attrs[] = {
      {"u", TYPE_UINT, 0},
      {"s", TYPE_STRING, 0},
      {"p4", TYPE_IPV4PREFIX, 0},
      {"p4only", TYPE_IPV4PREFIX_ONLY, 0},
      {"p4m", TYPE_IPV4PREFIX_MANDATORY, 0},
      {"ip", TYPE_IPADDR, 0},
      {"pfx", TYPE_IPPREFIX, 0},
      {"fc", TYPE_FC_ADDR, 0},
      {"wwn", TYPE_WWN, 0},
      {"r", TYPE_RANGE, 0},
      {"tg", TYPE_TOGGLE, 0},
  };
  for (const Attr &a : attrs) {
    for (const Other &m : kOthers) {
      SCOPED_TRACE(std::string(m.member) + " on " + a.name);
      std::vector<uint8_t> first;
      for (Form f : {Form::kName, Form::kAid, Form::kDap}) {
        SCOPED_TRACE(form_name(f));
        dap_t dap;
        dax_init_dap(&dap);
        // Every attribute in this list is committed and active, so the cursor must always
        // position.
        ASSERT_EQ(varnel_attribute_by_name(t_, a.name, &dap), 1);
        Where w{f, t_, a.name, aid_of(a.name), &dap};
        uint8_t out[64];
        memset(out, 0, sizeof out);
        int ok = m.read(w, out);
        dax_release_dap(&dap);
        // The expected outcome depends only on the member and the attribute type. For example,
        // stringr accepts every type, and range accepts only r.
        EXPECT_EQ(ok, m.accepts(a.type) ? 1 : 0);
        if (f == Form::kName)
          first.assign(out, out + sizeof out);
        else
          EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), first) << "forms differ";
      }
    }
  }
  EXPECT_EQ(ppool_holds(nullptr), holds);
}

TEST_F(Getters, AttributeIdsLowBitsExternalIdsAndUlong) {
  uint32_t u = 0, ul = 0;
  // qkernel sees u under its external id 40; ulong is the same read as uint.
  EXPECT_EQ(dax_get_uint_by_aid(t_, kExtU, &u), 1);
  EXPECT_EQ(dax_get_ulong_by_aid(t_, kExtU, &ul), 1);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(ul, u);
  // Only the low 8 bits count; 255 and 511 name nothing.
  u = 0;
  // 256 + 40 keeps 40 in its low 8 bits, so it reads the same u.
  EXPECT_EQ(dax_get_uint_by_aid(t_, 256 + kExtU, &u), 1);
  EXPECT_EQ(u, 4000000000u);
  const char *s = nullptr;
  for (int aid : {255, 511}) {
    SCOPED_TRACE(aid);
    EXPECT_EQ(dax_get_uint_by_aid(t_, aid, &u), 0);
    EXPECT_EQ(dax_get_string_by_aid(t_, aid, &s), 0);
    // An id that names no attribute counts as changed and as not configured.
    EXPECT_EQ(dax_is_changed_by_aid(t_, aid), 1);
    EXPECT_EQ(dax_is_configured_by_aid(t_, aid), 0);
  }
  // is_configured takes the internal position, never the external id.
  EXPECT_EQ(dax_is_configured_by_aid(t_, kAidU), 1);
  // dflt was never committed, so it is not configured even though it reads as 30.
  EXPECT_EQ(dax_is_configured_by_aid(t_, aid_of("dflt")), 0);

  // Another package has no external ids: 40 names no child of t, and the
  // internal ids read directly.
  varnel_release(t_);
  t_ = nullptr;
  dax_close_db();
  open("tavix-appaccel", 0xfffffffeu);
  int32_t si = 0;
  EXPECT_EQ(dax_get_int_by_aid(nullptr, 0, &si), 0); // the root's child 0 is t
  const char *path[] = {"t", nullptr};
  t_ = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
  ASSERT_NE(t_, nullptr);
  EXPECT_EQ(dax_get_uint_by_aid(t_, kExtU, &u), 0);
  EXPECT_EQ(dax_get_uint_by_aid(t_, kAidU, &u), 1);
  EXPECT_EQ(dax_get_int_by_aid(t_, aid_of("si"), &si), 1);
  EXPECT_EQ(si, -70000);
}

// Six bytes hold "abcde" plus its NUL. Five bytes cannot, and the read fails but empties the
// buffer.
TEST_F(Getters, TextsIntoTheCallersBufferAndTheSharedOne) {
  char buf[16];
  // "abcde": size - 1 characters fit; size characters do not, and leave "".
  EXPECT_EQ(dax_get_stringr_by_name(t_, "s", buf, 6), 1);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(dax_get_stringr_by_name(t_, "s", buf, 5), 0);
  EXPECT_STREQ(buf, "");
  // Numbers and defaults as text; an object attribute gives "" (string: 0).
  EXPECT_EQ(dax_get_stringr_by_name(t_, "us", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "60000");
  EXPECT_EQ(dax_get_stringr_by_aid(t_, aid_of("dflt"), buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "30");
  strcpy(buf, "x");
  // An object attribute reads as "" with success through stringr. The pointer form refuses it.
  EXPECT_EQ(dax_get_stringr_by_name(t_, "sub", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "");
  const char *s = nullptr;
  EXPECT_EQ(dax_get_string_by_name(t_, "sub", &s), 0);
  // Absent without a default: untouched.
  strcpy(buf, "keep");
  EXPECT_EQ(dax_get_stringr_by_name(t_, "no-such", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "keep");
}

// The 5000-character text grows the shared buffer to at least 5001 bytes. The next short read
// returns it to 1024.
TEST_F(Getters, TheSharedTextBufferGrowsAndComesBack) {
  const char *first = nullptr, *second = nullptr;
  ASSERT_EQ(dax_get_string_by_name(t_, "long", &first), 1);
  EXPECT_EQ(strlen(first), 5000u);
  EXPECT_GE(dfd_string_capacity(), 5001);
  ASSERT_EQ(dax_get_string_by_aid(t_, kAidS, &second), 1);
  EXPECT_STREQ(second, "abcde");
  EXPECT_EQ(dfd_string_capacity(), 1024);
  // Two short texts in a row share the buffer: the first pointer now shows
  // the second text.
  ASSERT_EQ(dax_get_string_by_name(t_, "us", &second), 1);
  ASSERT_EQ(dax_get_string_by_name(t_, "sb", &first), 1);
  // Both calls return the same buffer, so the earlier pointer now shows "-5".
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "-5");
}

TEST_F(Getters, ObjectsHoldsAndChangedOnly) {
  const long holds = ppool_holds(nullptr);
  // A non-null junk value shows that a successful read overwrites out.
  void *o = reinterpret_cast<void *>(1);
  ASSERT_EQ(dax_get_object_by_name(t_, "sub", &o, 0), 1);
  ASSERT_NE(o, nullptr);
  // Getting the object sub takes exactly one hold, and releasing it gives that hold back.
  EXPECT_EQ(ppool_holds(nullptr), holds + 1);
  uint32_t x = 0;
  EXPECT_EQ(dax_get_uint_by_name(o, "x", &x), 1);
  EXPECT_EQ(x, 1u);
  dax_release_object(&o);
  EXPECT_EQ(ppool_holds(nullptr), holds);
  // A plain attribute (model 1) comes back without holds.
  ASSERT_EQ(dax_get_object_by_name(t_, "u", &o, 0), 1);
  EXPECT_TRUE(dax_is_attribute(o));
  EXPECT_EQ(ppool_holds(nullptr), holds);
  // Not found: by name out is cleared, by id and cursor it is kept.
  void *keep = &x;
  o = keep;
  EXPECT_EQ(dax_get_object_by_name(t_, "no-such", &o, 0), 0);
  EXPECT_EQ(o, nullptr);
  o = keep;
  EXPECT_EQ(dax_get_object_by_aid(t_, 255, &o, 0), 0);
  EXPECT_EQ(o, keep);
  o = keep;
  // The id is past t's children, so nothing is found.
  EXPECT_EQ(dax_get_object_by_aid(t_, aid_of("empty") + 40, &o, 0), 0);
  EXPECT_EQ(o, keep);
  // Changed-only: an unchanged child is given back and out is NULL.
  struct Case {
    bool all_changed;
    int want;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.all_changed);
    ddl_set_all_changed(c.all_changed);
    ddl_set_all_unchanged(!c.all_changed);
    for (Form f : {Form::kName, Form::kAid, Form::kDap}) {
      SCOPED_TRACE(form_name(f));
      o = keep;
      int r = 0;
      dap_t dap;
      dax_init_dap(&dap);
      if (f == Form::kName)
        r = dax_get_object_by_name(t_, "sub", &o, 1);
      else if (f == Form::kAid)
        r = dax_get_object_by_aid(t_, aid_of("sub"), &o, 1);
      else if (varnel_attribute_by_name(t_, "sub", &dap))
        r = dax_get_object_by_dap(&dap, &o, 1);
      dax_release_dap(&dap);
      EXPECT_EQ(r, c.want);
      EXPECT_EQ(o != nullptr, c.want == 1);
      dax_release_object(&o);
      // Each form's result is released before the next, so holds return to the base every time.
      EXPECT_EQ(ppool_holds(nullptr), holds);
    }
    // is_changed follows the same state; a name not found counts as changed.
    EXPECT_EQ(dax_is_changed_by_name(t_, "u"), c.want);
    EXPECT_EQ(dax_is_changed_by_aid(t_, kAidU), c.want);
    EXPECT_EQ(dax_is_changed_by_name(t_, "inact"), c.want); // inactive: still looked at
    EXPECT_EQ(dax_is_changed_by_name(t_, "unsup"), c.want); // unsupported: looked at too
    EXPECT_EQ(dax_is_changed_by_name(t_, "no-such"), 1);
  }
  ddl_set_all_changed(0);
  ddl_set_all_unchanged(0);
  // A NULL out is reported, and nothing is read.
  std::string logged;
  // Log records are captured to check the insist message. The capture is reset right after the
  // call so later tests log normally.
  logging_set_capture(
      [](void *arg, const logging_record_t *rec) {
        static_cast<std::string *>(arg)->append(rec->lr_message).append("\n");
      },
      &logged);
  EXPECT_EQ(dax_get_object_by_name(t_, "sub", nullptr, 0), 0);
  logging_set_capture(nullptr, nullptr);
  EXPECT_NE(logged.find("insist 'val' failed"), std::string::npos) << logged;
  EXPECT_EQ(ppool_holds(nullptr), holds);
}

// A plain attribute (model 1) comes back with both holds from a lookup by
// path or by attribute id and without any from the object getters. Its
// release gives back only what it got, never a hold that another object on
// the same mapping still has.
TEST_F(Getters, ReleasingAPlainAttributeGivesBackOnlyItsOwnHolds) {
  // base is taken before sub is fetched. Each case expects sub's single hold on top, plus whatever
  // the attribute lookup added.
  const long base = ppool_holds(nullptr);
  void *sub = nullptr;
  ASSERT_EQ(dax_get_object_by_name(t_, "sub", &sub, 0), 1);
  ASSERT_EQ(ppool_holds(nullptr), base + 1);
  enum class Way { kGetterByName, kGetterByAid, kPath, kFindByAid, kReference };
  struct Case {
    const char *what;
    Way way;
    long holds; // what the attribute came back with
  } cases[] = {{"object getter by name", Way::kGetterByName, 0},
               {"object getter by attribute id", Way::kGetterByAid, 0},
               {"lookup by path", Way::kPath, 1},
               {"lookup by attribute id", Way::kFindByAid, 1},
               {"getter, then a reference", Way::kReference, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *o = nullptr;
    const char *path[] = {"u", nullptr};
    switch (c.way) {
    case Way::kGetterByName:
      ASSERT_EQ(dax_get_object_by_name(t_, "u", &o, 0), 1);
      break;
    case Way::kGetterByAid:
      ASSERT_EQ(dax_get_object_by_aid(t_, kAidU, &o, 0), 1);
      break;
    case Way::kPath:
      ASSERT_EQ(dax_get_object_by_path(t_, path, &o, 0), 1);
      break;
    case Way::kFindByAid:
      o = varnel_object_find_by_aid(t_, varnel_object_get_aid(t_, "u"), 0, nullptr, 0);
      break;
    case Way::kReference:
      ASSERT_EQ(dax_get_object_by_name(t_, "u", &o, 0), 1);
      varnel_reference(o);
      break;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(dax_is_attribute(o));
    // The object getters add no hold for a plain attribute. A path or id lookup, or a reference
    // taken after a getter, adds one.
    EXPECT_EQ(ppool_holds(nullptr), base + 1 + c.holds);
    // Release returns 0 and clears o. Afterwards holds drop back to base + 1, so sub's hold is
    // left intact.
    EXPECT_EQ(dax_release_object(&o), 0);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(ppool_holds(nullptr), base + 1);
  }
  dax_release_object(&sub);
  EXPECT_EQ(ppool_holds(nullptr), base);
}

TEST_F(Getters, IsConfigured) {
  struct Case {
    const char *name;
    int want;
  } cases[] = {{"u", 1}, {"sub", 1}, {"dflt", 0}, {"inact", 0}, {"no-such", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dax_is_configured_by_name(t_, c.name), c.want);
  }
  EXPECT_EQ(dax_is_configured_by_name(nullptr, "t"), 1);
}

TEST_F(Getters, Addresses) {
  uint32_t addr = 0, mask = 0;
  EXPECT_EQ(dax_get_ipv4prefix_by_name(t_, "p4", &addr, &mask), 1);
  EXPECT_EQ(addr, htonl(0x0a010200));
  EXPECT_EQ(mask, htonl(0xffffff00));
  addr = 0;
  // The mask pointer may be null when only the address is wanted.
  EXPECT_EQ(dax_get_ipv4prefix_by_name(t_, "p4", &addr, nullptr), 1);
  EXPECT_EQ(addr, htonl(0x0a010200));
  EXPECT_EQ(dax_get_ipv4prefixonly_by_name(t_, "p4only", &addr, &mask), 1);
  EXPECT_EQ(addr, htonl(0x0a090000));
  EXPECT_EQ(mask, htonl(0xffff0000));
  EXPECT_EQ(dax_get_ipv4prefixmandatory_by_aid(t_, aid_of("p4m"), &addr, &mask), 1);
  EXPECT_EQ(addr, htonl(0xc0a80100));
  EXPECT_EQ(mask, htonl(0xfffffffc));
  // Exact types only.
  EXPECT_EQ(dax_get_ipv4prefixonly_by_name(t_, "p4", &addr, &mask), 0);
  EXPECT_EQ(dax_get_ipv4prefix_by_name(t_, "ip", &addr, &mask), 0);

  int family = 0, plen = -1;
  uint8_t bytes[16];
  EXPECT_EQ(dax_get_ipaddr_by_name(t_, "ip", &family, bytes, 4), 1);
  EXPECT_EQ(family, 2);
  EXPECT_EQ(memcmp(bytes, "\x0a\x00\x00\x01", 4), 0);
  // 2001:db8::/32 gives a prefix length of 32 and the leading bytes 20 01 0d b8.
  EXPECT_EQ(dax_get_ipprefix_by_name(t_, "pfx", &family, bytes, 16, &plen), 1);
  EXPECT_EQ(family, 28);
  EXPECT_EQ(plen, 32);
  EXPECT_EQ(memcmp(bytes, "\x20\x01\x0d\xb8", 4), 0);
  EXPECT_EQ(dax_get_ipaddr_by_name(t_, "s", &family, bytes, 16), 0);

  uint8_t fc[3] = {}, wwn[8] = {};
  // "1.2.3" becomes the three bytes 1, 2, 3. The wwn text fills all eight bytes.
  EXPECT_EQ(dax_get_delim_addr_by_name(t_, "fc", fc, sizeof fc, 'd'), 1);
  EXPECT_EQ(memcmp(fc, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(dax_get_delim_addr_by_name(t_, "wwn", wwn, sizeof wwn, 'x'), 1);
  EXPECT_EQ(memcmp(wwn, "\x10\x00\x00\x00\xc9\x12\x34\x56", 8), 0);
  EXPECT_EQ(dax_get_delim_addr_by_name(t_, "s", wwn, sizeof wwn, 'x'), 0);
}

TEST_F(Getters, Ranges) {
  uint32_t lo = 0, hi = 0;
  EXPECT_EQ(dax_get_range_by_name(t_, "r", &lo, &hi), 1);
  EXPECT_EQ(lo, 10u);
  EXPECT_EQ(hi, 20u);
  struct Case {
    const char *name, *message;
  } cases[] = {
      {"r-alpha", "invalid range: abc-5"},
      {"r-junk", "invalid range specified in 1x-5"},
      {"r-order", "invalid range: start is greater than end in 20-10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tavs_capture_begin();
    // Presetting both outputs to 99 shows whether a rejected range wrote anything. Only lo is
    // checked.
    lo = hi = 99;
    EXPECT_EQ(dax_get_range_by_name(t_, c.name, &lo, &hi), 0);
    EXPECT_NE(std::string(tavs_capture_text()).find(c.message), std::string::npos)
        << tavs_capture_text();
    tavs_capture_end();
    EXPECT_EQ(lo, 99u);
  }
  EXPECT_EQ(dax_get_range_by_name(t_, "s", &lo, &hi), 0); // not a range
}

TEST_F(Getters, ByCursorReadsInPlaceAndTheCursorAdvances) {
  dap_t dap;
  dax_init_dap(&dap);
  dap.dap_aid_mode = -2; // every attribute, under internal ids
  const long holds = ppool_holds(nullptr);
  std::vector<std::string> names;
  bool read_s = false;
  // The visit loop advances the cursor one attribute per call and returns 0 once it passes the
  // last.
  while (dax_visit_object_by_dap(t_, &dap)) {
    const char *name = nullptr;
    ASSERT_EQ(dax_get_name_by_dap(&dap, &name), 1);
    names.push_back(name);
    if (names.back() == "s") {
      const long inside = ppool_holds(nullptr);
      char a[16], b[16];
      // Two reads through the same position give the same text, so a cursor read does not consume
      // the attribute.
      EXPECT_EQ(dax_get_stringr_by_dap(&dap, a, sizeof a), 1);
      EXPECT_EQ(dax_get_stringr_by_dap(&dap, b, sizeof b), 1);
      EXPECT_STREQ(a, "abcde");
      EXPECT_STREQ(b, "abcde");
      const char *text = nullptr;
      EXPECT_EQ(dax_get_string_by_dap(&dap, &text), 1);
      EXPECT_STREQ(text, "abcde");
      EXPECT_EQ(ppool_holds(nullptr), inside); // no holds of its own
      read_s = true;
    }
  }
  EXPECT_TRUE(read_s);
  // The walk went on past s to the next attributes, in schema order.
  ASSERT_GE(names.size(), size_t(kAidS + 2));
  EXPECT_EQ(names[kAidSh], "sh");
  EXPECT_EQ(names[kAidS], "s");
  EXPECT_EQ(names[kAidS + 1], "p4");
  const char *name = nullptr;
  EXPECT_EQ(dax_get_name_by_dap(&dap, &name), 0); // no longer positioned
  uint32_t u = 0;
  EXPECT_EQ(dax_get_uint_by_dap(&dap, &u), 0);
  // After the walk ends, the cursor reads nothing and counts as changed.
  EXPECT_EQ(dax_is_changed_by_dap(&dap), 1);
  EXPECT_EQ(ppool_holds(nullptr), holds);
}

TEST_F(Getters, NothingOpenReadsNothing) {
  // With the database closed, each getter fails and leaves its output as it was. is_changed
  // answers 1, as it does for a name not found.
  varnel_release(t_);
  t_ = nullptr;
  dax_close_db();
  uint32_t u = 7;
  char buf[8] = "keep";
  const char *s = nullptr;
  void *o = nullptr;
  EXPECT_EQ(dax_get_uint_by_name(nullptr, "t", &u), 0);
  EXPECT_EQ(dax_get_uint_by_aid(nullptr, 0, &u), 0);
  EXPECT_EQ(dax_get_stringr_by_name(nullptr, "t", buf, sizeof buf), 0);
  EXPECT_EQ(dax_get_string_by_name(nullptr, "t", &s), 0);
  EXPECT_EQ(dax_get_object_by_name(nullptr, "t", &o, 0), 0);
  EXPECT_EQ(dax_is_configured_by_name(nullptr, "t"), 0);
  EXPECT_EQ(dax_is_changed_by_name(nullptr, "t"), 1);
  EXPECT_EQ(u, 7u);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(o, nullptr);
}

TEST_F(Getters, AScalarReadInAnyFormAllocatesNothing) {
  // Fetching the root once sets up its cache first, so the counted reads below measure only their
  // own work.
  void *root = varnel_get_root(); // the cached root exists, as in a daemon
  varnel_release(root);
  uint64_t out[2];
  uint32_t lo, hi;
  for (const Attr &a : kAttrs) {
    const Scalar *reader = nullptr;
    for (const Scalar &s : kScalars)
      if (s.type == a.type)
        reader = &s;
    // There is no reader for s or p4, and dflt and inact cannot get a cursor. Those are skipped
    // here, and dflt is checked below.
    if (!reader || strcmp(a.name, "inact") == 0 || strcmp(a.name, "dflt") == 0)
      continue;
    for (Form f : {Form::kName, Form::kAid, Form::kDap}) {
      SCOPED_TRACE(std::string(reader->member) + " on " + a.name + " " + form_name(f));
      dap_t dap;
      dax_init_dap(&dap);
      ASSERT_EQ(varnel_attribute_by_name(t_, a.name, &dap), 1);
      Where w{f, t_, a.name, aid_of(a.name), &dap};
      // The first read warms up and is not counted. Only the second is.
      ASSERT_EQ(reader->read(w, out), 1); // warm: nothing cached on first use
      alloc_count_start();
      int ok = reader->read(w, out);
      AllocCount n = alloc_count_stop();
      dax_release_dap(&dap);
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(n.heap, 0);
      EXPECT_EQ(n.arena, 0);
    }
  }
  // The defaults, and the members whose text scratch lives on the stack.
  struct Read {
    const char *what;
    std::function<int()> read;
  } reads[] = {
      {"default",
       [&] { return dax_get_uint_by_name(t_, "dflt", reinterpret_cast<uint32_t *>(out)); }},
      {"ulong", [&] { return dax_get_ulong_by_aid(t_, kExtU, reinterpret_cast<uint32_t *>(out)); }},
      {"ipv4prefix", [&] { return dax_get_ipv4prefix_by_name(t_, "p4", &lo, &hi); }},
      {"ipaddr",
       [&] {
         int family;
         return dax_get_ipaddr_by_name(t_, "ip", &family, out, 4);
       }},
      {"stringr",
       [&] { return dax_get_stringr_by_name(t_, "s", reinterpret_cast<char *>(out), 16); }},
      {"is_changed", [&] { return dax_is_changed_by_name(t_, "u") + 1; }},
  };
  for (const Read &r : reads) {
    SCOPED_TRACE(r.what);
    ASSERT_GE(r.read(), 1);
    alloc_count_start();
    int ok = r.read();
    AllocCount n = alloc_count_stop();
    EXPECT_GE(ok, 1);
    EXPECT_EQ(n.heap, 0);
    EXPECT_EQ(n.arena, 0);
  }
  // The counter sees what does allocate inside the library: a text longer
  // than the static buffer, and a group-parent record in the arena.
  const char *text = nullptr;
  alloc_count_start();
  // The long text grows the buffer, and the short one after it shrinks it back, so heap allocation
  // is expected.
  EXPECT_EQ(dax_get_string_by_name(t_, "long", &text), 1);
  EXPECT_EQ(dax_get_string_by_name(t_, "s", &text), 1);
  EXPECT_GE(alloc_count_stop().heap, 1);
  // A stack member record with DOF_INGROUPS is enough for groups_gp_add to allocate in the arena.
  // groups_gp_clear discards it afterwards.
  ddl_object_t member{};
  member.do_oid = 4242;
  member.do_flags = DOF_INGROUPS;
  member.do_parent = 0xFFFFFFFFu;
  member.do_model = MODEL_SIMPLE;
  groups_gp_init();
  alloc_count_start();
  groups_gp_add(&member, t_);
  AllocCount added = alloc_count_stop();
  groups_gp_clear();
  EXPECT_GE(added.arena, 1);
}

} // namespace
