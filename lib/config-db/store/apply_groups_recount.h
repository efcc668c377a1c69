// The groups' application records (count and applied word) taken again from
// the live apply-groups entries, at the writable open after an unclean close
// (check_key_trees, key_trees.cpp, under the database lock).
#ifndef TAVIX_LIB_CONFIG_DB_STORE_APPLY_GROUPS_RECOUNT_H
#define TAVIX_LIB_CONFIG_DB_STORE_APPLY_GROUPS_RECOUNT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavix::varnel {

// up gives an object's parent as the walk knows it (its parent word, or the
// owner whose tree holds it where that word is still empty). meet each
// object the walk reaches, from the root down; then plan compares with the
// records: 0 all true, 1 some to write (what, in *note), -1 the records'
// tree is unsound (why, in *why; nothing to write). write writes what plan
// found, each record kill-safe on its own (a kill part way leaves the rest
// to the next open after an unclean close), and adds to *note what it could
// not write.
class GroupsRecount {
public:
  using ParentOf = std::function<void *(void *)>;
  // The longest record name with its terminating NUL (the records' key).
  static constexpr size_t kMaxName = 255;
  GroupsRecount(void *db, ParentOf up);
  void meet(void *o);
  int plan(std::string *note, std::string *why);
  void write(std::string *note);

private:
  // Deeper than any configuration: a climb past it meets a loop.
  static constexpr size_t kMaxDepth = 1024;
  struct Tally {
    uint16_t count = 0;
    bool applied = false;
    bool found = false; // a record of the group is in the tree
  };
  bool is_entry(void *o);
  void *db_;
  void *root_;
  ParentOf up_;
  std::unordered_map<uint32_t, bool> nodes_; // by node id: whether its elements are entries
  std::map<std::string, Tally> live_;        // by group name
  std::vector<std::string> drops_, sets_;
};

} // namespace tavix::varnel

#endif // TAVIX_LIB_CONFIG_DB_STORE_APPLY_GROUPS_RECOUNT_H
