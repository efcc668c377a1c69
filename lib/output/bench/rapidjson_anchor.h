// The benchmark's anchor: RapidJSON's Writer writing the records as one JSON
// list, {"interface":[{...},{...},...]}, into a StringBuffer that it hands
// out in pieces of the size the output library writes (7680 bytes).
//
// Its functions live in rapidjson_anchor.cpp, which every build type compiles
// at -O3 (see CMakeLists.txt): at -O2, the optimisation of the default
// RelWithDebInfo tree, g++ 12 keeps the Writer's Prefix and WriteString steps
// out of line (its -O2 inlining limits) and the same loop takes 150 ns a record
// instead of 55, which measured the build, not RapidJSON. vyo_bench and
// vyo_anchor_alone both call this one copy, so the anchor in the benchmark
// runs the same machine code as the program that times it alone.
#ifndef TAVIX_VYO_BENCH_RAPIDJSON_ANCHOR_H
#define TAVIX_VYO_BENCH_RAPIDJSON_ANCHOR_H

#include <cstddef>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "records.h"

namespace vyo_bench {

class RapidJsonAnchor {
public:
  // Opens the object and its "interface" list.
  RapidJsonAnchor();
  RapidJsonAnchor(const RapidJsonAnchor &) = delete;
  RapidJsonAnchor &operator=(const RapidJsonAnchor &) = delete;

  // Writes one record into the list; when more than 7680 bytes are buffered
  // they count as handed out and the buffer (its memory kept) starts again.
  void write(const Record &r);

  // Bytes handed out so far.
  size_t bytes() const { return bytes_; }

  // One record as an object on its own, for checking both sides agree.
  static std::string object(const Record &r);

private:
  rapidjson::StringBuffer sb_;
  rapidjson::Writer<rapidjson::StringBuffer> w_;
  size_t bytes_ = 0;
};

} // namespace vyo_bench

#endif
