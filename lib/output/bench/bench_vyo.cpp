// Records per second for a five-field record: text style against snprintf of
// the same record, JSON style against RapidJSON's Writer producing the same
// JSON (when RapidJSON is installed), all in one run. The "format changes"
// cases rewrite a digit of literal text at the start of the format before
// every call, on both sides (so no parse of ours is ever re-used, as with a
// format a caller builds at run time); they check once that both sides
// produce the same record. The RapidJSON side is the anchor of
// rapidjson_anchor.h, which vyo_anchor_alone also times on its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "records.h"
#include "vyo/vyo.h"

#ifdef VYO_BENCH_RAPIDJSON
#include "rapidjson_anchor.h"
#endif

namespace {

using vyo_bench::kRecords;
using vyo_bench::Record;

const char kFormat[] = "{:name/%s} {:mtu/%d} {:speed/%u} {:state/%s} {:errors/%llu}\n";

// Counts bytes handed to the writer so nothing is optimised away.
int sink_write(void *opaque, const char *text) {
  *static_cast<size_t *>(opaque) += strlen(text);
  return 0;
}

vyo_handle_t *make_handle(vyo_style_t style, vyo_flags_t flags, size_t *bytes) {
  vyo_handle_t *h = vyo_create(style, flags | VYOF_NO_ENV);
  vyo_clear_flags(h, VYOF_FLUSH_LINE);
  vyo_set_writer(h, bytes, sink_write, nullptr, nullptr);
  return h;
}

void BM_Snprintf(benchmark::State &state) {
  char buf[256];
  size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const Record &r = kRecords[i++ & 3];
    int n =
        snprintf(buf, sizeof buf, "%s %d %u %s %llu\n", r.name, r.mtu, r.speed, r.state, r.errors);
    bytes += size_t(n);
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Snprintf);

void BM_VyoText(benchmark::State &state) {
  size_t bytes = 0, i = 0;
  vyo_handle_t *h = make_handle(VYO_STYLE_TEXT, state.range(0) ? VYOF_RETAIN : 0, &bytes);
  for (auto _ : state) {
    const Record &r = kRecords[i++ & 3];
    vyo_emit_h(h, kFormat, r.name, r.mtu, r.speed, r.state, r.errors);
  }
  vyo_flush_h(h);
  vyo_destroy(h);
  vyo_retain_clear_all();
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_VyoText)->Arg(0)->Arg(1)->ArgName("retain");

void BM_VyoJson(benchmark::State &state) {
  size_t bytes = 0, i = 0;
  vyo_handle_t *h = make_handle(VYO_STYLE_JSON, state.range(0) ? VYOF_RETAIN : 0, &bytes);
  vyo_open_list_h(h, "interface");
  for (auto _ : state) {
    const Record &r = kRecords[i++ & 3];
    vyo_open_instance_h(h, "interface");
    vyo_emit_h(h, kFormat, r.name, r.mtu, r.speed, r.state, r.errors);
    vyo_close_instance_h(h, "interface");
  }
  vyo_finish_h(h);
  vyo_destroy(h);
  vyo_retain_clear_all();
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_VyoJson)->Arg(0)->Arg(1)->ArgName("retain");

// Formats whose first character, a digit of literal text (text style shows
// it, JSON leaves it out), is rewritten before each call: 1..9 in turn.
char g_snprintf_format[] = "0 %s %d %u %s %llu\n";
char g_vyo_format[] = "0 {:name/%s} {:mtu/%d} {:speed/%u} {:state/%s} {:errors/%llu}\n";
constexpr size_t kSnprintfDigitAt = 0;
constexpr size_t kVyoDigitAt = 0;
static_assert(sizeof g_snprintf_format > kSnprintfDigitAt && sizeof g_vyo_format > kVyoDigitAt);

char lead_digit(size_t i) {
  return static_cast<char>('1' + i % 9);
}

int string_write(void *opaque, const char *text) {
  static_cast<std::string *>(opaque)->append(text);
  return 0;
}

// One record rendered by the library in style, with the leading digit w.
std::string vyo_record(vyo_style_t style, const Record &r, char w) {
  std::string out;
  vyo_handle_t *h = vyo_create(style, VYOF_NO_ENV);
  vyo_set_writer(h, &out, string_write, nullptr, nullptr);
  g_vyo_format[kVyoDigitAt] = w;
  vyo_open_list_h(h, "interface");
  vyo_open_instance_h(h, "interface");
  vyo_emit_h(h, g_vyo_format, r.name, r.mtu, r.speed, r.state, r.errors);
  vyo_close_instance_h(h, "interface");
  vyo_finish_h(h);
  vyo_destroy(h);
  return out;
}

void BM_SnprintfFormatChanges(benchmark::State &state) {
  char buf[256];
  size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const Record &r = kRecords[i & 3];
    g_snprintf_format[kSnprintfDigitAt] = lead_digit(i++);
    int n = snprintf(buf, sizeof buf, g_snprintf_format, r.name, r.mtu, r.speed, r.state, r.errors);
    bytes += size_t(n);
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_SnprintfFormatChanges);

void BM_VyoTextFormatChanges(benchmark::State &state) {
  // Both sides give the same line for every width and record.
  for (size_t i = 0; i < 36; ++i) {
    const Record &r = kRecords[i & 3];
    char buf[256];
    g_snprintf_format[kSnprintfDigitAt] = lead_digit(i);
    snprintf(buf, sizeof buf, g_snprintf_format, r.name, r.mtu, r.speed, r.state, r.errors);
    if (vyo_record(VYO_STYLE_TEXT, r, lead_digit(i)) != buf) {
      state.SkipWithError("text output differs from snprintf's");
      return;
    }
  }
  size_t bytes = 0, i = 0;
  vyo_handle_t *h = make_handle(VYO_STYLE_TEXT, 0, &bytes);
  for (auto _ : state) {
    const Record &r = kRecords[i & 3];
    g_vyo_format[kVyoDigitAt] = lead_digit(i++);
    vyo_emit_h(h, g_vyo_format, r.name, r.mtu, r.speed, r.state, r.errors);
  }
  vyo_flush_h(h);
  vyo_destroy(h);
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_VyoTextFormatChanges);

void BM_VyoJsonFormatChanges(benchmark::State &state) {
  size_t bytes = 0, i = 0;
  vyo_handle_t *h = make_handle(VYO_STYLE_JSON, 0, &bytes);
  vyo_open_list_h(h, "interface");
  for (auto _ : state) {
    const Record &r = kRecords[i & 3];
    g_vyo_format[kVyoDigitAt] = lead_digit(i++);
    vyo_open_instance_h(h, "interface");
    vyo_emit_h(h, g_vyo_format, r.name, r.mtu, r.speed, r.state, r.errors);
    vyo_close_instance_h(h, "interface");
  }
  vyo_finish_h(h);
  vyo_destroy(h);
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_VyoJsonFormatChanges);

#ifdef VYO_BENCH_RAPIDJSON
void BM_RapidJsonWriter(benchmark::State &state) {
  // Both sides give the same object for every record (the library's, with
  // any width, taken from its list).
  for (size_t i = 0; i < 36; ++i) {
    const Record &r = kRecords[i & 3];
    std::string ours = vyo_record(VYO_STYLE_JSON, r, lead_digit(i));
    size_t from = ours.find('[') + 1, to = ours.rfind(']');
    if (from == 0 || to == std::string::npos || to < from ||
        std::string_view(ours).substr(from, to - from) != vyo_bench::RapidJsonAnchor::object(r)) {
      state.SkipWithError("JSON output differs from RapidJSON's");
      return;
    }
  }
  vyo_bench::RapidJsonAnchor anchor;
  size_t i = 0;
  for (auto _ : state)
    anchor.write(kRecords[i++ & 3]);
  state.SetItemsProcessed(int64_t(state.iterations()));
  benchmark::DoNotOptimize(anchor.bytes());
}
BENCHMARK(BM_RapidJsonWriter);
#endif

} // namespace

BENCHMARK_MAIN();
