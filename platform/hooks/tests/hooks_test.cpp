// Named platform hooks: unregistered names, named arguments in and out,
// declining and failing hooks, argument limits and unregistering.
#include "platform_hooks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// A decoder in the shape of the sealed-file hook: reads "enc_str", writes
// "dec_str" within "dec_str_len", answers 1; declines text it does not know.
int decode_hook(const char *name, void *cookie, const platform_hook_arg_t *args, size_t n,
                int *result) {
  EXPECT_STREQ(name, "phook_tpm_decode_data_with_mek");
  // cookie points to the test's call counter. It is bumped before any argument check, so declined
  // and failing calls are counted too.
  ++*static_cast<int *>(cookie);
  auto *in = static_cast<const char *>(platform_hook_arg(args, n, "enc_str"));
  auto *out = static_cast<char *>(platform_hook_arg(args, n, "dec_str"));
  auto *len = static_cast<int *>(platform_hook_arg(args, n, "dec_str_len"));
  auto *old = static_cast<int *>(platform_hook_arg(args, n, "use_old_mek"));
  // A missing argument fails. The fourth call of the first test, passing only enc_str, takes this
  // path.
  if (in == nullptr || out == nullptr || len == nullptr || old == nullptr)
    return PLATFORM_HOOK_FAILED;
  // Text without the "$8$" prefix is declined. For "$9$x", vcall then reports UNHANDLED and res is
  // reset to 0.
  if (std::strncmp(in, "$8$", 3) != 0)
    return PLATFORM_HOOK_UNHANDLED;
  // Writes within *len bytes. For "$8$abc", out becomes "plain=abc".
  snprintf(out, static_cast<size_t>(*len), "plain=%s", in + 3);
  *result = 1;
  return PLATFORM_HOOK_HANDLED;
}

TEST(Hooks, CallsTheRegisteredHookWithNamedArguments) {
  // res starts at -7 so the test can see each call overwrite it.
  int calls = 0, res = -7, len = 1055, zero = 0;
  char out[1055] = "";
  const char *name = "phook_tpm_decode_data_with_mek";
  // Nothing is registered yet: UNHANDLED, the hook is not called, and res drops from -7 to 0.
  EXPECT_EQ(platform_hook_call(name, &res, "enc_str", "$8$abc", "dec_str", out, "dec_str_len", &len,
                               "use_old_mek", &zero, (const char *)nullptr),
            PLATFORM_HOOK_UNHANDLED);
  EXPECT_EQ(res, 0);
  ASSERT_EQ(platform_hook_register(name, decode_hook, &calls), 0);
  EXPECT_EQ(platform_hook_call(name, &res, "enc_str", "$8$abc", "dec_str", out, "dec_str_len", &len,
                               "use_old_mek", &zero, (const char *)nullptr),
            PLATFORM_HOOK_HANDLED);
  EXPECT_EQ(res, 1);
  EXPECT_STREQ(out, "plain=abc");
  res = -7;
  EXPECT_EQ(platform_hook_call(name, &res, "enc_str", "$9$x", "dec_str", out, "dec_str_len", &len,
                               "use_old_mek", &zero, (const char *)nullptr),
            PLATFORM_HOOK_UNHANDLED);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(platform_hook_call(name, &res, "enc_str", "$8$abc", (const char *)nullptr),
            PLATFORM_HOOK_FAILED);
  // Three calls reached the hook: handled, declined and failed. The first call came before
  // registration.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(platform_hook_unregister(name), 0);
  // A second removal finds nothing and sets errno to ENOENT.
  EXPECT_EQ(platform_hook_unregister(name), -1);
  EXPECT_EQ(errno, ENOENT);
  // A NULL result and zero pairs are accepted. After removal the name is simply unhandled.
  EXPECT_EQ(platform_hook_call(name, nullptr, (const char *)nullptr), PLATFORM_HOOK_UNHANDLED);
}

int odd_hook(const char *, void *, const platform_hook_arg_t *, size_t, int *result) {
  *result = 99;
  return 42; // not a defined result: treated as a failure, answer not passed on
}

// Drives platform_hook_vcall directly through a va_list, which platform_hook_call otherwise hides.
int vcall(const char *name, int *res, ...) {
  va_list ap;
  va_start(ap, res);
  int r = platform_hook_vcall(name, res, ap);
  va_end(ap);
  return r;
}

TEST(Hooks, BadUseIsRefused) {
  int res = 0, x = 0;
  // Each misuse is refused: NULL name, empty name, NULL function.
  EXPECT_EQ(platform_hook_register(nullptr, odd_hook, nullptr), -1);
  EXPECT_EQ(platform_hook_register("", odd_hook, nullptr), -1);
  EXPECT_EQ(platform_hook_register("h", nullptr, nullptr), -1);
  EXPECT_EQ(platform_hook_call(nullptr, &res, (const char *)nullptr), PLATFORM_HOOK_FAILED);
  ASSERT_EQ(platform_hook_register("odd", odd_hook, nullptr), 0);
  // odd_hook wrote 99 and returned 42. vcall turns that into FAILED and keeps res at 0.
  EXPECT_EQ(vcall("odd", &res, "a", &x, (const char *)nullptr), PLATFORM_HOOK_FAILED);
  EXPECT_EQ(res, 0);
  // 17 pairs: one more than the limit.
  EXPECT_EQ(platform_hook_call("odd", &res, "1", &x, "2", &x, "3", &x, "4", &x, "5", &x, "6", &x,
                               "7", &x, "8", &x, "9", &x, "10", &x, "11", &x, "12", &x, "13", &x,
                               "14", &x, "15", &x, "16", &x, "17", &x, (const char *)nullptr),
            PLATFORM_HOOK_FAILED);
  // EINVAL comes from the pair limit while parsing, before any lookup, so odd_hook never runs.
  EXPECT_EQ(errno, EINVAL);
  // Removes "odd" so the registry holds nothing from this test.
  EXPECT_EQ(platform_hook_unregister("odd"), 0);
  // With NULL args the function returns NULL without reading nargs entries.
  EXPECT_EQ(platform_hook_arg(nullptr, 0, "a"), nullptr);
}

} // namespace
