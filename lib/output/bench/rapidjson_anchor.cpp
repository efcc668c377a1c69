// The benchmark's anchor (see rapidjson_anchor.h); built at -O3 in every tree.
#include "rapidjson_anchor.h"

namespace vyo_bench {

namespace {

// Shared by the running list and object(), so both write the same five keys in the same order,
// with each Writer call matching the C type of the Record field.
template <class Writer> void write_record(Writer &w, const Record &r) {
  w.StartObject();
  w.Key("name");
  w.String(r.name);
  w.Key("mtu");
  w.Int(r.mtu);
  w.Key("speed");
  w.Uint(r.speed);
  w.Key("state");
  w.String(r.state);
  w.Key("errors");
  w.Uint64(r.errors);
  w.EndObject();
}

} // namespace

RapidJsonAnchor::RapidJsonAnchor() : w_(sb_) {
  w_.StartObject();
  w_.Key("interface");
  w_.StartArray();
}

void RapidJsonAnchor::write(const Record &r) {
  write_record(w_, r);
  // Bytes still buffered when the run ends are never added to bytes_; Clear empties only the
  // buffer, so the Writer's list stays open.
  if (sb_.GetSize() > 7680) {
    bytes_ += sb_.GetSize();
    sb_.Clear();
  }
}

std::string RapidJsonAnchor::object(const Record &r) {
  rapidjson::StringBuffer one;
  rapidjson::Writer<rapidjson::StringBuffer> w(one);
  write_record(w, r);
  return std::string(one.GetString(), one.GetSize());
}

} // namespace vyo_bench
