// The HMAC_DRBG against known answers and against libcrypto's own HMAC-DRBG,
// its entropy source on a scripted "/dev/urandom", the continuous test and
// the fault injection of the operational tests.
#include "crypto_test_util.h"
#include "ossl_reference.h"

#include "fips_mode.h"
#include "hmac_drbg_impl.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace {

using tavix::portiqd_test::Bytes;
using tavix::portiqd_test::CryptoTest;
using tavix::portiqd_test::OsslDrbg;

// Parses two hex digits per byte; an odd final digit is ignored, and an empty string gives an
// empty Bytes, which is how an absent or blank fixture field becomes zero-length input.
Bytes from_hex(const std::string &hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Lowercase, high nibble first (0xa5 gives "a5"), so a mismatch in EXPECT_EQ prints readable hex
// instead of raw bytes.
std::string to_hex(const Bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Owns a state made by hmac_drbg_instantiate.
struct Drbg {
  // Null while empty; the destructor uninstantiates only a non-null state.
  hmac_drbg_t *d = nullptr;
  Drbg() = default;
  // Moving takes the state and nulls the source, so only one destructor ever uninstantiates it;
  // seeded_sha256 relies on this to return by value.
  Drbg(Drbg &&o) noexcept : d(o.d) { o.d = nullptr; }
  Drbg &operator=(Drbg &&) = delete;
  ~Drbg() {
    if (d != nullptr)
      hmac_drbg_uninstantiate(d);
  }
  // A failed generation records a non-fatal failure and still returns n zero bytes, so a later
  // comparison also fails.
  Bytes generate(size_t n) {
    Bytes out(n);
    EXPECT_EQ(hmac_drbg_generate(d, out.data(), n), HMAC_DRBG_OK);
    return out;
  }
};

// Passes each vector as pointer and size; an empty vector passes size 0, which is how the tests
// give "no nonce" or "no personalisation".
int instantiate(Drbg &drbg, const Bytes &e, const Bytes &n, const Bytes &p, const char *digest) {
  return hmac_drbg_instantiate(&drbg.d, e.data(), e.size(), n.data(), n.size(), p.data(), p.size(),
                               digest);
}

// One case of the fixture file: its group header and its "Name = hex" fields.
struct KatCase {
  std::string group;
  std::map<std::string, std::string> fields;
};

// Splits the fixture on blank lines and "[...]" headers; lines starting with '#' are skipped.
std::vector<KatCase> read_kat(const std::string &path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<KatCase> cases;
  std::string group, line;
  KatCase cur;
  auto flush = [&] {
    // Only blocks holding ReturnedBits become cases, so header-only and stray blank-line blocks
    // add nothing.
    if (cur.fields.count("ReturnedBits") != 0)
      cases.push_back(cur);
    // The next case inherits the group current at this point; on a header line that is still the
    // old group, so the caller sets cur.group after updating it.
    cur = KatCase{group, {}};
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#')
      continue;
    if (!line.empty() && line[0] == '[') {
      flush();
      // Keeps the text between '[' and the first ']', e.g. "[SHA-256 no reseed]" gives "SHA-256 no
      // reseed" (the test later takes the digest from before the first space).
      group = line.substr(1, line.find(']') - 1);
      cur.group = group;
    } else if (line.empty()) {
      flush();
    } else {
      auto eq = line.find(" =");
      // The value starts three characters after the name, skipping " = "; a line like
      // "PersonalizationString =" is too short for that and gets an empty value.
      std::string value = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
      cur.fields[line.substr(0, eq)] = value;
    }
  }
  // Catches the last case when the file does not end with a blank line.
  flush();
  return cases;
}

// Keeps the low 8 bits of each generator output; a fixed seed makes every run draw the same bytes.
Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &c : b)
    c = static_cast<uint8_t>(rng());
  return b;
}

TEST_F(CryptoTest, KnownAnswersOfEveryDigest) {
  auto cases = read_kat(HMAC_DRBG_KAT_FILE);
  // The fixture must hold exactly 16 complete cases; the check at the end also requires at least 3
  // for each of the five digests.
  ASSERT_EQ(cases.size(), 16u);
  std::map<std::string, int> per_digest;
  for (const auto &c : cases) {
    auto f = [&](const char *name) {
      auto it = c.fields.find(name);
      return it == c.fields.end() ? Bytes{} : from_hex(it->second);
    };
    std::string digest = c.group.substr(0, c.group.find(' '));
    SCOPED_TRACE(c.group + " COUNT " + c.fields.at("COUNT"));
    Drbg drbg;
    ASSERT_EQ(instantiate(drbg, f("EntropyInput"), f("Nonce"), f("PersonalizationString"),
                          digest.c_str()),
              HMAC_DRBG_OK);
    if (c.fields.count("EntropyInputReseed") != 0) {
      Bytes e = f("EntropyInputReseed"), a = f("AdditionalInputReseed");
      // Cases with a reseed block are reseeded explicitly, with their own entropy and additional
      // input, before the generations.
      ASSERT_EQ(hmac_drbg_reseed(drbg.d, e.data(), e.size(), a.data(), a.size()), HMAC_DRBG_OK);
    } else {
      // Without this the first generation would draw a block from the entropy source, as
      // FirstGenerationReseedsFromTheSource shows, and the output would not be the fixture's.
      drbg.d->hd_reseed_counter = 1; // straight to the block loop, no forced reseed
    }
    Bytes expected = f("ReturnedBits");
    // The fixture's ReturnedBits is the second of two equal-length generations; the first only
    // advances the state and is discarded.
    drbg.generate(expected.size());
    EXPECT_EQ(to_hex(drbg.generate(expected.size())), to_hex(expected));
    per_digest[digest]++;
  }
  for (const char *d : {"SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512"})
    EXPECT_GE(per_digest[d], 3) << d;
}

// Random inputs, lengths that end mid-block, reseeds with and without
// additional input between generations: the output must be libcrypto's.
TEST_F(CryptoTest, MatchesLibcryptoHmacDrbg) {
  // A fixed seed keeps every random input reproducible, so a failing round can be rerun exactly.
  std::mt19937 rng(20261214);
  struct Digest {
    const char *name;
    size_t min_entropy, min_nonce;
  } digests[] = {{"SHA-1", 16, 8},
                 {"SHA-224", 24, 12},
                 {"SHA-256", 32, 16},
                 {"SHA-384", 32, 16},
                 {"SHA-512", 32, 16}};
  for (const auto &dg : digests) {
    for (int round = 0; round < 10; round++) {
      SCOPED_TRACE(testing::Message() << dg.name << " round " << round);
      // Entropy is the digest's minimum plus 0 to 32 bytes, e.g. 32 to 64 bytes for SHA-256.
      Bytes e = random_bytes(rng, dg.min_entropy + rng() % 33);
      Bytes n = random_bytes(rng, dg.min_nonce + rng() % 17);
      // libcrypto substitutes a default personalisation for an empty one, so
      // the comparison always gives one.
      Bytes p = random_bytes(rng, 1 + rng() % 48);
      OsslDrbg ref(dg.name, e, n, p);
      ASSERT_TRUE(ref.ok());
      Drbg ours;
      ASSERT_EQ(instantiate(ours, e, n, p, dg.name), HMAC_DRBG_OK);
      for (int step = 0; step < 6; step++) {
        // Step 0 always reseeds; later steps reseed about one time in three.
        if (step == 0 || rng() % 3 == 0) {
          Bytes re = random_bytes(rng, dg.min_entropy + rng() % 33);
          // Half the reseeds carry no additional input, the rest 1 to 64 bytes, covering both
          // update paths.
          Bytes ad = random_bytes(rng, rng() % 2 ? 0 : 1 + rng() % 64);
          ASSERT_TRUE(ref.reseed(re, ad));
          ASSERT_EQ(hmac_drbg_reseed(ours.d, re.data(), re.size(), ad.data(), ad.size()),
                    HMAC_DRBG_OK);
        }
        // Lengths 1 to 700 mostly end inside a block, e.g. 700 with SHA-256 is 21 whole 32-byte
        // blocks plus 28 bytes.
        size_t len = 1 + rng() % 700;
        EXPECT_EQ(to_hex(ours.generate(len)), to_hex(ref.generate(len))) << "length " << len;
      }
    }
  }
}

TEST_F(CryptoTest, DigestsStrengthsAndLengths) {
  struct Case {
    const char *name;
    int result, strength;
    size_t outlen;
  } cases[] = {{nullptr, 0, 256, 32},   {"SHA-1", 0, 128, 20},   {"SHA-224", 0, 192, 28},
               {"SHA-256", 0, 256, 32}, {"SHA-384", 0, 256, 48}, {"SHA-512", 0, 256, 64},
               {"sha-256", 3, 0, 0},    {"MD5", 3, 0, 0},        {"SHA-512/256", 3, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(default)");
    hmac_drbg_t *d = nullptr;
    ASSERT_EQ(hmac_drbg_new(&d, c.name), c.result);
    // Also called on the null state of a refused name, which must report strength 0 and length 0.
    EXPECT_EQ(hmac_drbg_strength(d), c.strength);
    EXPECT_EQ(hmac_drbg_output_length(d), c.outlen);
    if (d != nullptr) {
      // A new state is V = 01.., Key = 00.., shown by the diagnostic dump.
      char *text = nullptr;
      size_t size = 0;
      // open_memstream collects the dump in a malloc'd buffer; text and size are final only after
      // fclose, and the buffer is freed below.
      FILE *f = open_memstream(&text, &size);
      tavix::portiqd::hmac_drbg_dump(f, "new", d);
      std::fclose(f);
      std::string expected = "new\n        V   = ";
      for (size_t i = 0; i < c.outlen; i++)
        expected += "01";
      expected += "\n        Key = " + std::string(2 * c.outlen, '0') + "\n";
      EXPECT_EQ(std::string(text), expected);
      std::free(text);
      EXPECT_EQ(hmac_drbg_uninstantiate(d), HMAC_DRBG_OK);
    }
  }
  char *list = hmac_drbg_digest_list();
  // The list is allocated for the caller, who frees it; SHA-1 comes last.
  EXPECT_STREQ(list, "SHA-224,SHA-256,SHA-384,SHA-512,SHA-1");
  std::free(list);
}

TEST_F(CryptoTest, RefusesMissingDataAndInvalidStates) {
  Bytes e(32, 7);
  hmac_drbg_t *d = nullptr;
  // Status 2 for missing data: no place for the state, no entropy, or a null nonce or
  // personalisation given a non-zero length; an unknown digest gives 3.
  EXPECT_EQ(hmac_drbg_instantiate(nullptr, e.data(), 32, nullptr, 0, nullptr, 0, nullptr), 2);
  EXPECT_EQ(hmac_drbg_instantiate(&d, nullptr, 32, nullptr, 0, nullptr, 0, nullptr), 2);
  EXPECT_EQ(hmac_drbg_instantiate(&d, e.data(), 32, nullptr, 1, nullptr, 0, nullptr), 2);
  EXPECT_EQ(hmac_drbg_instantiate(&d, e.data(), 32, nullptr, 0, nullptr, 4, nullptr), 2);
  EXPECT_EQ(hmac_drbg_instantiate(&d, e.data(), 32, nullptr, 0, nullptr, 0, "SHA-3"), 3);
  // None of the refused calls may leave a state behind.
  EXPECT_EQ(d, nullptr);

  Drbg drbg;
  // An empty nonce and personalisation are accepted.
  ASSERT_EQ(instantiate(drbg, e, {}, {}, "SHA-256"), HMAC_DRBG_OK);
  uint8_t out[4];
  EXPECT_EQ(hmac_drbg_reseed(drbg.d, nullptr, 5, nullptr, 0), 2);
  EXPECT_EQ(hmac_drbg_reseed(drbg.d, e.data(), 32, nullptr, 3), 2);
  // A reseed with no entropy at all is accepted, while a null pointer with a length is not.
  EXPECT_EQ(hmac_drbg_reseed(drbg.d, nullptr, 0, nullptr, 0), 0);
  // Zero-length and null-buffer generations are refused with 2.
  EXPECT_EQ(hmac_drbg_generate(drbg.d, out, 0), 2);
  EXPECT_EQ(hmac_drbg_generate(drbg.d, nullptr, 4), 2);

  // A state without its magic is refused everywhere.
  drbg.d->hd_magic = 0;
  EXPECT_EQ(hmac_drbg_generate(drbg.d, out, 4), 2);
  EXPECT_EQ(hmac_drbg_reseed(drbg.d, e.data(), 32, nullptr, 0), 2);
  EXPECT_EQ(hmac_drbg_reseed_from_source(drbg.d), 2);
  EXPECT_EQ(hmac_drbg_uninstantiate(drbg.d), 2);
  // The strength of an unmarked state is 0, as for no state.
  EXPECT_EQ(hmac_drbg_strength(drbg.d), 0);
  // Restores the magic so the Drbg destructor can uninstantiate.
  drbg.d->hd_magic = HMAC_DRBG_MAGIC;
  EXPECT_EQ(hmac_drbg_uninstantiate(nullptr), 2);
}

// A scripted "/dev/urandom" of distinct 64-byte blocks.
std::string blocks(const std::string &letters) {
  // E.g. "AB" gives DRBG_ENTROPY_BLOCK bytes of 'A' followed by as many of 'B'.
  std::string s;
  for (char c : letters)
    s += std::string(DRBG_ENTROPY_BLOCK, c);
  return s;
}

TEST_F(CryptoTest, EntropySourceHandsOutBlocksNoCallerSawBefore) {
  struct Case {
    const char *script; // one letter per block of the file
    int calls;          // calls made
    int result;         // result of the last call
    char handed;        // block the last call handed out
  } cases[] = {
      {"ABC", 1, 64, 'B'},   // A primes the comparison, C is drawn unseen
      {"AABC", 1, 64, 'B'},  // one repeat is read past
      {"ABCDE", 2, 64, 'D'}, // C was never handed out
      {"ABCD", 2, -1, 0},    // nothing left to draw after D
      {"A", 1, -1, 0},       // short read
      {"", 1, -1, 0},        // nothing to prime with
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    fake_urandom(blocks(c.script));
    // Eight bytes larger than a block, yet only the first block is checked, so a call fills one
    // block whatever the room given.
    uint8_t buf[DRBG_ENTROPY_BLOCK + 8];
    int r = 0;
    // The source keeps its position across calls, so r is the result of the last of the calls.
    for (int i = 0; i < c.calls; i++)
      r = drbg_get_entropy(buf, sizeof buf);
    EXPECT_EQ(r, c.result);
    if (c.result > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), DRBG_ENTROPY_BLOCK),
                std::string(DRBG_ENTROPY_BLOCK, c.handed));
    }
  }
  fake_urandom(blocks("ABC"));
  uint8_t small[DRBG_ENTROPY_BLOCK - 1];
  // A buffer one byte short of a block is refused.
  EXPECT_EQ(drbg_get_entropy(small, sizeof small), -1);
  tavix::portiqd::entropy_source_reset();
  // With the source reset and its file gone, the next draw fails with -1.
  unlink(root_.path("/dev/urandom").c_str());
  uint8_t buf[DRBG_ENTROPY_BLOCK];
  EXPECT_EQ(drbg_get_entropy(buf, sizeof buf), -1);
}

TEST_F(CryptoTest, StuckEntropySourceEndsTheProcess) {
  tavix::portiqd_test::use_fresh_process_death_tests();
  // Every block repeats, so the first draw fails the continuous test and the process ends with
  // status 2.
  fake_urandom(blocks("AAA"));
  uint8_t buf[DRBG_ENTROPY_BLOCK];
  EXPECT_FIPS_ERROR(drbg_get_entropy(buf, sizeof buf), 2,
                    "Continuous RNG test \\(urandom\\) failed");
}

TEST_F(CryptoTest, FirstGenerationReseedsFromTheSource) {
  fake_urandom(blocks("ABCDE"));
  Bytes e(32, 0x11), n(16, 0x22);
  Drbg seeded;
  ASSERT_EQ(instantiate(seeded, e, n, {}, nullptr), HMAC_DRBG_OK);
  Bytes out = seeded.generate(40);
  // The automatic reseed brought the counter to 1 and the generation to 2.
  EXPECT_EQ(seeded.d->hd_reseed_counter, 2u);

  // The same as reseeding by hand with the block the source handed out.
  Drbg by_hand;
  ASSERT_EQ(instantiate(by_hand, e, n, {}, nullptr), HMAC_DRBG_OK);
  Bytes b(DRBG_ENTROPY_BLOCK, 'B');
  ASSERT_EQ(hmac_drbg_reseed(by_hand.d, b.data(), b.size(), nullptr, 0), HMAC_DRBG_OK);
  EXPECT_EQ(to_hex(by_hand.generate(40)), to_hex(out));

  // Past the interval the next generation reseeds again (with D).
  seeded.d->hd_reseed_counter = HMAC_DRBG_RESEED_INTERVAL + 1;
  Bytes d(DRBG_ENTROPY_BLOCK, 'D');
  ASSERT_EQ(hmac_drbg_reseed(by_hand.d, d.data(), d.size(), nullptr, 0), HMAC_DRBG_OK);
  EXPECT_EQ(to_hex(seeded.generate(40)), to_hex(by_hand.generate(40)));
}

// HMAC(Key, V) of a state: the block its next generation starts with.
Bytes next_block_of(const hmac_drbg_t *d) {
  // Computes with SHA-256 whatever digest the state uses, so it holds only for SHA-256 states, as
  // every caller here makes.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(EVP_sha256(), d->hd_key, static_cast<int>(d->hd_outlen), d->hd_v, d->hd_outlen, out.data(),
       &len);
  out.resize(len);
  return out;
}

// Entropy, empty nonce and the explicit reseed are fixed, so every call yields an identical state,
// and the reseed keeps generations from drawing on the entropy source.
Drbg seeded_sha256() {
  Drbg drbg;
  Bytes e(32, 0x5a), ad(8, 0x3c);
  EXPECT_EQ(instantiate(drbg, e, {}, {}, "SHA-256"), HMAC_DRBG_OK);
  EXPECT_EQ(hmac_drbg_reseed(drbg.d, e.data(), e.size(), ad.data(), ad.size()), HMAC_DRBG_OK);
  return drbg;
}

TEST_F(CryptoTest, ContinuousTestInFipsMode) {
  // The first block after instantiation only primes the comparison.
  Bytes plain = seeded_sha256().generate(64);
  setMyFipsLevel(1);
  Drbg fips = seeded_sha256();
  // In FIPS mode the first 32-byte block is kept only as the comparison value, so the output
  // equals bytes 32 to 63 of the plain run.
  EXPECT_EQ(to_hex(fips.generate(32)), to_hex(Bytes(plain.begin() + 32, plain.end())));

  // A block equal to the previous one is replaced by the next block once.
  Bytes repeat = next_block_of(fips.d);
  // Makes the block about to be generated equal the previous one, forcing one repeat.
  std::memcpy(fips.d->hd_prev, repeat.data(), repeat.size());
  Bytes after;
  {
    Drbg copy = seeded_sha256(); // compute HMAC(Key, HMAC(Key, V)) by hand
    // With V set to the repeated block and the same key, the next block of the copy is the one
    // after the repeat.
    std::memcpy(copy.d->hd_v, repeat.data(), repeat.size());
    std::memcpy(copy.d->hd_key, fips.d->hd_key, fips.d->hd_outlen);
    after = next_block_of(copy.d);
  }
  EXPECT_EQ(to_hex(fips.generate(32)), to_hex(after));
  // One tolerated repeat is counted; a second in a row ends the process, as the next test shows.
  EXPECT_EQ(fips.d->hd_repeat, 1u);
}

TEST_F(CryptoTest, SecondRepeatInARowEndsTheProcess) {
  tavix::portiqd_test::use_fresh_process_death_tests();
  setMyFipsLevel(1);
  Drbg fips = seeded_sha256();
  // The first generation only primes the comparison.
  fips.generate(32);
  for (int i = 0; i < 2; i++) {
    Bytes repeat = next_block_of(fips.d);
    std::memcpy(fips.d->hd_prev, repeat.data(), repeat.size());
    // The first repeat is replaced and tolerated; the second, in the following iteration, is
    // fatal.
    if (i == 0)
      fips.generate(16);
    else
      EXPECT_FIPS_ERROR(fips.generate(16), 2, "Continuous RNG test failed");
  }
}

// The fault-injection variables act only while the operational tests run;
// the marker is read once per process, so each case runs in a fresh one.
TEST_F(CryptoTest, InjectedEntropyFailures) {
  tavix::portiqd_test::use_fresh_process_death_tests();
  Bytes e(32, 1);
  struct Case {
    const char *variable;
    bool optest;
    int instantiate, reseed, from_source;
  } cases[] = {
      {"FIPS_KAT_FAIL_HMAC_DRBG_EI", true, 2, 0, 0},
      {"FIPS_KAT_FAIL_HMAC_DRBG_EIR", true, 0, 2, 2},
      {"FIPS_KAT_FAIL_HMAC_DRBG_EI", false, 0, 0, 0},
      {"FIPS_KAT_FAIL_HMAC_DRBG_EIR", false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.variable << " optest=" << c.optest);
    // Each case runs in a child process and reports its three statuses on stderr, which must match
    // exactly; all are 0 unless the operational-test marker is set.
    EXPECT_EXIT(
        {
          if (c.optest)
            set_optest();
          setenv(c.variable, "1", 1);
          Drbg drbg;
          Drbg fresh;
          int ri = instantiate(fresh, e, {}, {}, nullptr);
          int rr = 0;
          int rs = 0;
          if (hmac_drbg_new(&drbg.d, nullptr) == 0) {
            rr = hmac_drbg_reseed(drbg.d, e.data(), e.size(), nullptr, 0);
            rs = hmac_drbg_reseed_from_source(drbg.d);
          }
          std::fprintf(stderr, "results %d %d %d\n", ri, rr, rs);
          std::exit(0);
        },
        testing::ExitedWithCode(0),
        "results " + std::to_string(c.instantiate) + " " + std::to_string(c.reseed) + " " +
            std::to_string(c.from_source));
  }
}

} // namespace
