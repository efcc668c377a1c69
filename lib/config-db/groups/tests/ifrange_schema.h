// The schema of the interface-range tests: "interfaces" with the interface
// list (keyed by an interface name that may name a range) and the
// "interface-range" list with its membership statements and common
// statements, "protocols lldp interface" (another list a range may stand in),
// and "groups" whose elements hold a copy of "interfaces".
#ifndef TAVIX_LIB_CONFIG_DB_GROUPS_TESTS_IFRANGE_SCHEMA_H
#define TAVIX_LIB_CONFIG_DB_GROUPS_TESTS_IFRANGE_SCHEMA_H

#include <string>

namespace tavix::varnel_test {

// Appends the interfaces statements under prefix p, so the same text describes both the top-level
// configuration and the copy inside each group element. Each list is a setof,list node with
// nidents=1 followed by a name child flagged as its identifier.
inline void interfaces(std::string &s, const std::string &p) {
  s += "node " + p + "interfaces type=object model=2 flags=config\n";
  std::string i = p + "interfaces/interface";
  s += "node " + i + " type=object model=6 flags=config,setof,list nidents=1\n";
  // allow-ifrange lets an interface entry be named by a range, and a name is capped at value-size
  // 60.
  s += "node " + i +
       "/name type=interface-name flags=config,identmatch,identifier,nokeyword,allow-ifrange "
       "value-size=60 model=1\n";
  s += "node " + i + "/mtu type=uint flags=config value-size=4 model=1\n";
  s += "node " + i + "/description type=string flags=config value-size=256 model=1\n";
  std::string r = p + "interfaces/interface-range";
  s += "node " + r + " type=object model=6 flags=config,setof,list nidents=1\n";
  s += "node " + r +
       "/name type=string flags=config,identmatch,identifier,nokeyword value-size=128 model=1\n";
  s += "node " + r + "/member type=object model=6 flags=config,setof,list nidents=1\n";
  // Member names use the interface-range-wild type, since they hold patterns such as
  // "ge-0/0/[1-2]" rather than plain names.
  s += "node " + r +
       "/member/name type=interface-range-wild flags=config,identmatch,identifier,nokeyword "
       "value-size=128 model=1\n";
  s += "node " + r + "/member-range type=object model=6 flags=config,setof,list nidents=1\n";
  s += "node " + r +
       "/member-range/name type=interface-name flags=config,identmatch,identifier,nokeyword "
       "value-size=60 model=1\n";
  // "to" is not an identifier, so it is an ordinary value of the member-range element that tests
  // set separately.
  s += "node " + r + "/member-range/to type=interface-name flags=config value-size=60 model=1\n";
  // The range repeats the interface's mtu and description, and these serve as the common
  // statements counted by db_ifrange_has_common_config.
  s += "node " + r + "/mtu type=uint flags=config value-size=4 model=1\n";
  s += "node " + r + "/description type=string flags=config value-size=256 model=1\n";
}

inline std::string schema() {
  // The header names the package, the daemon and the three roots before any node line.
  std::string s = "package qkernel 0xb85c0935\n"
                  "daemon portiqd\n"
                  "root veltrin-config type=object model=2 flags=config\n"
                  "root veltrin-config-command\n"
                  "root veltrin-command\n";
  s += "node veltrin-config/groups type=object model=6 flags=config,setof,list nidents=1\n";
  s += "node veltrin-config/groups/name type=string flags=config,identmatch,identifier,nokeyword "
       "value-size=256 model=1\n";
  // The group copy is written before the top-level interfaces, each under its own prefix.
  interfaces(s, "veltrin-config/groups/");
  interfaces(s, "veltrin-config/");
  s += "node veltrin-config/protocols type=object model=2 flags=config\n";
  s += "node veltrin-config/protocols/lldp type=object model=2 flags=config\n";
  std::string l = "veltrin-config/protocols/lldp/interface";
  s += "node " + l + " type=object model=6 flags=config,setof,list nidents=1\n";
  // The lldp interface name also carries allow-ifrange, so a range name can stand in this list as
  // well.
  s += "node " + l +
       "/name type=interface-name flags=config,identmatch,identifier,nokeyword,allow-ifrange "
       "value-size=60 model=1\n";
  s += "node " + l + "/disable type=string flags=config value-size=16 model=1\n";
  // A node whose only range-allowing child is its seventeenth.
  s += "node veltrin-config/wide type=object model=2 flags=config\n";
  // Sixteen plain children c0 to c15 come first, which makes "late" the seventeenth child.
  for (int i = 0; i < 16; i++)
    s += "node veltrin-config/wide/c" + std::to_string(i) +
         " type=string flags=config value-size=16 model=1\n";
  s += "node veltrin-config/wide/late type=interface-name flags=config,allow-ifrange "
       "value-size=60 model=1\n";
  return s;
}

} // namespace tavix::varnel_test

#endif
