// Relaying a forwarded reply to the client: 50 MB of one million elements
// read from a socket and relayed, token by token, to a client connection
// (libdovar's relay through the host's peers), beside libxml2's text reader
// reading the same bytes from a socket. Both sides check what they got: the
// relay the bytes the client received, the reader the elements it saw.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <libxml/xmlreader.h>

#include <tavix/base/eintr.h>

#include "dovar.h"
#include "vosd_host.h"

namespace {

constexpr int kElements = 1000000;
constexpr std::string_view kOpen = "<rpc-reply>\n";
constexpr std::string_view kClose = "</rpc-reply>\n";

// The reply: one million 51-byte elements inside the reply element.
const std::string &reply() {
  static const std::string r = [] {
    std::string s(kOpen);
    s.reserve(kElements * 52 + 32);
    for (int i = 0; i < kElements; ++i)
      s.append("<item>abcdefghijklmnopqrstuvwxyz0123456789ab</item>");
    s.append(kClose);
    return s;
  }();
  return r;
}

void write_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = tavix::base::retry_eintr([&] { return write(fd, s.data() + off, s.size() - off); });
    if (n <= 0)
      return;
    off += static_cast<size_t>(n);
  }
}

// Reads fd to its end; true when what came is exactly want.
bool drain_equal(int fd, std::string_view want) {
  size_t off = 0;
  bool same = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = tavix::base::retry_eintr([&] { return read(fd, buf, sizeof buf); });
    if (n <= 0)
      return same && off == want.size();
    size_t len = static_cast<size_t>(n);
    same = same && off + len <= want.size() && std::memcmp(buf, want.data() + off, len) == 0;
    off += len;
  }
}

void *peer_on(int fd, const char *name) {
  int out = dup(fd);
  return mgmt_peer_create(fdopen(fd, "r"), fdopen(out, "w"), name, 0);
}

struct Library {
  decltype(&re_package_read_reply) read_reply = nullptr;
  Library() {
    if (vosd_host_init() != 0)
      std::abort();
    void *h = vosd_host_load_dovar();
    if (h == nullptr)
      std::abort();
    read_reply = reinterpret_cast<decltype(read_reply)>(dlsym(h, "re_package_read_reply"));
    auto rtti = reinterpret_cast<decltype(&register_rtti_xml_methods)>(
        dlsym(h, "register_rtti_xml_methods"));
    if (read_reply == nullptr || rtti == nullptr)
      std::abort();
    rtti(); // the client's own connection receives what is relayed
  }
};

void BM_DovarRelay(benchmark::State &state) {
  static Library lib;
  const std::string &r = reply();
  // The client receives every element as it came, without the reply element
  // itself.
  const std::string_view want =
      std::string_view(r).substr(kOpen.size(), r.size() - kOpen.size() - kClose.size());
  for (auto _ : state) {
    int sv[2], cv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cv) != 0)
      std::abort();
    void *peer = peer_on(sv[0], "re0");
    void *client = peer_on(cv[0], "client");
    std::thread writer([&] {
      write_all(sv[1], r);
      shutdown(sv[1], SHUT_WR);
    });
    std::atomic<bool> same{false};
    std::thread reader([&] { same = drain_equal(cv[1], want); });
    int rc = lib.read_reply(client, peer);
    writer.join();
    mgmt_peer_close(client); // the client's end: the drain sees its end
    reader.join();
    mgmt_peer_close(peer);
    close(sv[1]);
    close(cv[1]);
    if (rc != 0 || !same) {
      state.SkipWithError("the client did not receive the reply exactly");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_DovarRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

int read_socket(void *ctx, char *buf, int len) {
  int fd = *static_cast<int *>(ctx);
  return static_cast<int>(tavix::base::retry_eintr([&] { return read(fd, buf, size_t(len)); }));
}

void BM_LibxmlTextReader(benchmark::State &state) {
  const std::string &r = reply();
  for (auto _ : state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      std::abort();
    std::thread writer([&] {
      write_all(sv[1], r);
      shutdown(sv[1], SHUT_WR);
    });
    xmlTextReaderPtr reader = xmlReaderForIO(read_socket, nullptr, &sv[0], nullptr, nullptr, 0);
    int elements = 0;
    size_t text = 0;
    while (xmlTextReaderRead(reader) == 1) {
      int type = xmlTextReaderNodeType(reader);
      if (type == XML_READER_TYPE_ELEMENT)
        ++elements;
      else if (type == XML_READER_TYPE_TEXT)
        text += std::strlen(reinterpret_cast<const char *>(xmlTextReaderConstValue(reader)));
      benchmark::DoNotOptimize(xmlTextReaderConstName(reader));
    }
    xmlFreeTextReader(reader);
    writer.join();
    close(sv[0]);
    close(sv[1]);
    if (elements != kElements + 1 || text != size_t(kElements) * 38) {
      state.SkipWithError("the reader lost elements");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_LibxmlTextReader)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
