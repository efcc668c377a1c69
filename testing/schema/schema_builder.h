// Schema builder for tests and the demo: turns a small text description of
// configuration nodes, packages and daemons into a schema database laid out
// as the configuration library reads it (80-byte nodes, node arrays ended by
// an end node, the node-id table, sparse-field lists, action lists, range
// records and union member lists with plain addresses).
//
// Description, one statement per line ('#' starts a comment):
//   package <name> [<sequence>]
//   daemon <name>
//   root <name>
//   node <path> [key=value ...]      path: names joined by '/', from a root
// Node keys: type=<type keyword> flags=<keyword>,... model=<n> nidents=<n>
//   choice=<n> value-size=<n> value=<text> default=<text> help=<text>
//   alias= xml-name= match= match-message= units= option= pattern=
//   pattern-message= hidden=<n> ext-flags=<n> range=<lo>..<hi> (integers),
//   range-len=<lo>..<hi> (texts), range-float=<lo>..<hi>, ref=<path>,
//   action=<code keyword>:<library>:<function>:<index> (repeatable),
//   union=<type keyword>[/<pattern>] or union=literal:<text> (repeatable),
//   namespace=<ns>:<name>, eaid=<key>:<aid> (repeatable), eaid-map=<w0>[:<w1>]
//   (packages that see external ids), notify=<daemon>,... (daemons notified),
//   products=<bit>,... and products-exclude=<bit>,... (model m at bit m,
//   product line l at bit 272 - l), product-support=0 (the node lacks
//   current-product-support, which every other node carries).
// Daemons "none" and "vosd" hold indexes 0 and 1; declared daemons follow.
// Values with blanks are written in double quotes: help="A host name".
// Nodes are numbered in the order they are declared; a node's attribute id is
// its position among its parent's children.
#ifndef TAVIX_TESTING_SCHEMA_SCHEMA_BUILDER_H
#define TAVIX_TESTING_SCHEMA_SCHEMA_BUILDER_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct ddl_node;

namespace tavix::testing {

// The default fixture: daemons "portiqd" and "orben", package "qkernel"
// (sequence 7), and the configuration roots with a few nodes of each kind.
extern const char *const kDefaultSchema;

class SchemaBuilder {
public:
  // Parses a description; throws std::runtime_error naming the bad line.
  explicit SchemaBuilder(std::string_view description);
  ~SchemaBuilder();
  SchemaBuilder(const SchemaBuilder &) = delete;
  SchemaBuilder &operator=(const SchemaBuilder &) = delete;

  // Builds the whole mapping image (engine header, user header, data) for a
  // mapping at map_base (plain addresses are computed from it). data_offset
  // is where the data area starts in the mapping.
  std::vector<uint8_t> image(uintptr_t map_base, uint32_t data_offset) const;
  // Size of the data area alone.
  size_t data_size() const;

  // Maps the schema in low process memory and installs it as the process
  // schema (schema_base_address, db_schema, ddc_root, ddc_node,
  // sequence_number); unload() clears them. For tests that need nodes but no
  // database file.
  void load_in_memory();
  void unload();

  // Writes a schema database file at path through the storage engine (the
  // same layout a reader maps at the fixed schema address). Returns 0, or -1
  // with a message in *error. Available when the storage engine is built.
  int write_file(const std::string &path, std::string *error) const;

  // The node declared with this path (after load_in_memory or ddl_schema_open).
  ::ddl_node *node(std::string_view path) const;
  uint32_t node_id(std::string_view path) const;

  struct Impl;

private:
  Impl *impl_;
  void *mem_ = nullptr;
  size_t mem_size_ = 0;
};

} // namespace tavix::testing

#endif
