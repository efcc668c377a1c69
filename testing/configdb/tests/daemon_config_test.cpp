// The daemons' schema and the statement writer: statements land where the
// read API finds them (lists with their identifiers, values in internal
// form, toggles on and off), a bad statement names its line and leaves the
// old file, and the writer process hands out a sequence per commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_fixture.h"
#include "daemon_config.h"
#include "ddl_access.h"

namespace {

using namespace tavix::testing;

// Fixture whose tests start with the daemons' schema file already written under the temporary
// root; configuration is then written to the committed file beside it.
class DaemonConfigTest : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The directory has to exist before write_schema_file can create the schema file in it, and
    // write() puts the committed file in the same directory.
    root_.mkdirs("/var/run/db");
    std::string err;
    ASSERT_EQ(write_schema_file(root_.path(kSchemaFile), kDaemonSchema, &err), 0) << err;
  }
  // Writes the statements as the committed file with sequence word seq. Without err, any message
  // fails the test through EXPECT_EQ; with err, the caller checks the message itself, as the
  // bad-statement cases do.
  int write(const std::string &text, uint32_t seq = 1, std::string *err = nullptr) {
    std::string e;
    int rc = write_config_file(root_.path(kSchemaFile), root_.path(kCommittedFile), text, seq,
                               err ? err : &e);
    if (err == nullptr) {
      EXPECT_EQ(e, "");
    }
    return rc;
  }
  void open() {
    const char *err = dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0);
    ASSERT_EQ(err, nullptr) << err;
  }
  // Returns the attribute's text as varnel_attribute_string formats it, or "<absent>" when the
  // object has no such attribute; the dap is invalidated only after the text is in buf.
  std::string attr(void *obj, const char *name) {
    dap_t dap;
    dax_init_dap(&dap);
    char buf[4096] = "";
    if (!varnel_attribute_by_name(obj, name, &dap))
      return "<absent>";
    varnel_attribute_string(buf, sizeof buf, &dap);
    varnel_attribute_invalidate(&dap);
    return buf;
  }
  // The path is taken by value so the null terminator the lookup expects can be appended; a null
  // parent starts the search at the configuration root.
  void *find(std::vector<const char *> path) {
    path.push_back(nullptr);
    return varnel_object_find_by_name(nullptr, path.data(), 0, nullptr, 0);
  }
};

TEST_F(DaemonConfigTest, StatementsReadBackThroughTheReadApi) {
  // Covers each statement form: a toggle set by name, the toggle no-appweb stored off through its
  // "no-" name, a quoted value with escapes, and two lines each for the interface and server
  // lists, whose order must survive.
  ASSERT_EQ(write(R"(
# web management
set system host-name gate
set system services web-management https port 8443
set system services web-management https system-generated-certificate
set system services web-management http interface ge-0/0/1.0
set system services web-management http interface all
set system services web-management limits no-no-appweb
set services captive-portal custom-options header-message "two\nlines \"quoted\""
set system orben server https://a.example/
set system orben server https://b.example/
set interfaces interface ge-0/0/1 unit 0 family inet address 10.1.2.3/24
)"),
            0);
  open();
  void *https = find({"system", "services", "web-management", "https"});
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(attr(https, "port"), "8443");
  EXPECT_EQ(attr(https, "system-generated-certificate"), "system-generated-certificate");
  void *limits = find({"system", "services", "web-management", "limits"});
  ASSERT_NE(limits, nullptr);
  EXPECT_EQ(attr(limits, "no-appweb"), "no-no-appweb"); // present, off
  EXPECT_EQ(attr(limits, "jail-directory"), "<absent>");
  void *opts = find({"services", "captive-portal", "custom-options"});
  EXPECT_EQ(attr(opts, "header-message"), "two\nlines \"quoted\"");

  // Lists keep configuration order and their identifiers.
  void *ifs = find({"system", "services", "web-management", "http", "interface"});
  std::vector<std::string> names;
  // The walk starts from a null cursor and ends when dax_visit_container returns false; identifier
  // 0 of each element is the text given after the list's name.
  for (void *e = nullptr; dax_visit_container(ifs, &e);) {
    char buf[64];
    ASSERT_NE(dax_get_stringr_by_ident(e, 0, buf, sizeof buf), 0);
    names.push_back(buf);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ge-0/0/1.0", "all"}));
  void *servers = find({"system", "orben", "server"});
  names.clear();
  for (void *e = nullptr; dax_visit_container(servers, &e);) {
    char url[1024] = "";
    // Server elements are read by their value rather than by identifier.
    varnel_extract_value(e, url, sizeof url);
    names.push_back(url);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  void *addr =
      find({"interfaces", "interface", "ge-0/0/1", "unit", "0", "family", "inet", "address"});
  void *first = nullptr;
  ASSERT_TRUE(dax_visit_container(addr, &first));
  char text[64];
  ASSERT_NE(dax_get_stringr_by_ident(first, 0, text, sizeof text), 0);
  EXPECT_STREQ(text, "10.1.2.3/24");
  dax_visit_container(addr, &first); // ends the walk, dropping the cursor's element
  // Every object found above is released.
  for (void *o : {https, limits, opts, ifs, servers, addr})
    dax_release_object(&o);
}

TEST_F(DaemonConfigTest, ABadStatementNamesItsLineAndKeepsTheOldFile) {
  // The good file holds sequence 1; every bad case below asks for sequence 2, so a sequence of 1
  // at the end shows none of them replaced the file.
  ASSERT_EQ(write("set system host-name old\n"), 0);
  struct Case {
    const char *text;
    const char *error;
  } cases[] = {
      {"set system host-name new\nset system nosuch 1\n", "line 2: no statement 'nosuch'"},
      {"set system host-name \"open\n", "line 1: unclosed quote"},
      {"set system services web-management limits no-appweb on\n", "takes no value"},
      {"set system services web-management http port 70000\n", "cannot set port"},
      {"delete system\n", "only \"set\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    EXPECT_EQ(write(c.text, 2, &err), -1);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // After five failed writes the file still answers with host-name "old".
  open();
  void *sys = find({"system"});
  EXPECT_EQ(attr(sys, "host-name"), "old");
  dax_release_object(&sys);
  // The database is closed before config_file_sequence reads the sequence word from the file
  // itself.
  dax_close_db();
  EXPECT_EQ(config_file_sequence(root_.path(kSchemaFile), root_.path(kCommittedFile), "orben"), 1u);
}

} // namespace
