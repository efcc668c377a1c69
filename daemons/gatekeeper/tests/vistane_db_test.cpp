// The web-session file through its operations, on real files in a private
// system root: the exact layout (checked by xmllint), number reuse, idle
// expiry at its boundary (the clock moved by $TAVIX_LOGIN_CLOCK), refusal of
// unsafe values, the -x listing, -L, bad files, and the links the web
// server's account could plant in var/sess.
#include "portiqd_fixture.h"
#include "gatekeeper.h"
#include "vistane_db.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr time_t kT0 = 1700000000; // 2023-11-14 22:13:20 UTC

class VistaneDb : public tavix::portiqd_test::PortiqdTest {
protected:
  void SetUp() override {
    PortiqdTest::SetUp();
    root_.mkdirs("/jail/var/sess");
    setenv("TZ", "UTC", 1);
    tzset();
    set_clock(kT0);
  }
  // vistane_db_reset runs before the clock variable is unset and before the base fixture tears
  // down the root.
  void TearDown() override {
    vistane_db_reset();
    unsetenv("TAVIX_LOGIN_CLOCK");
    PortiqdTest::TearDown();
  }
  // vistane_db_now follows this variable. Entries added without moving the clock get login time
  // kT0, as checked in SameSessionIdKeepsOneElementAndNumbersAreReused.
  static void set_clock(time_t t) {
    setenv("TAVIX_LOGIN_CLOCK", std::to_string(static_cast<long long>(t)).c_str(), 1);
  }
  // The struct is zeroed first, so unset fields and string tails are 0. Both times come from the
  // current test clock, and the address is fixed at 192.0.2.7.
  static vistane_session_t session(const char *user, const char *sid, uint32_t timeout = 600) {
    vistane_session_t s;
    std::memset(&s, 0, sizeof s);
    tavix::portiqd_test::put(s.vs_user, user);
    tavix::portiqd_test::put(s.vs_session_id, sid);
    tavix::portiqd_test::put(s.vs_from, "192.0.2.7");
    s.vs_login_time = s.vs_last_update = vistane_db_now();
    s.vs_timeout = timeout;
    return s;
  }
  static int add(const char *user, const char *sid, uint32_t timeout = 600) {
    vistane_session_t s = session(user, sid, timeout);
    return vistane_db_user_op(VISTANE_OP_ADD, &s);
  }
  // The lookup returns 0 even when nothing matches (see the deleted s1 below). In that case vs_id
  // 0 is what marks "not found".
  static vistane_session_t find_sid(const char *sid) {
    vistane_session_t s;
    EXPECT_EQ(vistane_db_user_op(VISTANE_OP_FIND_SID, sid, &s), 0);
    return s;
  }
  std::string file() const { return root_.read_file(VISTANE_USERS_FILE); }
  // print_file writes into a memory stream, and buf and len become valid at fclose. The time is
  // passed in explicitly, so idle times are measured against now, not against the environment
  // clock.
  std::string listing(time_t now) const {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    vistane_db_print_file(root_.path(VISTANE_USERS_FILE).c_str(), f, now);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
  }
};

TEST_F(VistaneDb, FileHasTheExactLayoutAndIsValidXml) {
  ASSERT_EQ(add("admin", "abc123"), 0);
  // The tty is "vistane" plus the id. Because TZ is UTC, 1700000000 is printed as "Nov 14 2023,
  // 10:13:20 PM".
  const std::string expect =
      "<?xml version=\"1.0\"?>\n"
      "<web-management-users>\n"
      "<web-management-user>\n"
      "<id>1</id>\n"
      "<timeout>600</timeout>\n"
      "<user>admin</user>\n"
      "<session-id>abc123</session-id>\n"
      "<from>192.0.2.7</from>\n"
      "<tty>vistane1</tty>\n"
      "<login-time seconds=\"1700000000\">Nov 14 2023, 10:13:20 PM</login-time>\n"
      "<last-update seconds=\"1700000000\">Nov 14 2023, 10:13:20 PM</last-update>\n"
      "</web-management-user>\n"
      "</web-management-users>\n";
  EXPECT_EQ(file(), expect);
  struct stat st {};
  ASSERT_EQ(stat(root_.path(VISTANE_USERS_FILE).c_str(), &st), 0);
  // The file is written with mode 0600, and xmllint --noout exits 0 only if the XML is well
  // formed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string cmd("xmllint --noout ");
  cmd.append(root_.path(VISTANE_USERS_FILE));
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(VistaneDb, SameSessionIdKeepsOneElementAndNumbersAreReused) {
  ASSERT_EQ(add("admin", "s1"), 0);
  ASSERT_EQ(add("oper", "s2"), 0);
  ASSERT_EQ(add("admin", "s1"), 0); // refresh: same number, one element
  EXPECT_EQ(find_sid("s1").vs_id, 1u);
  EXPECT_EQ(find_sid("s2").vs_id, 2u);
  size_t count = 0;
  // Counts the opening tags by searching from just past each match; the re-added s1 must not add a
  // third element.
  for (size_t at = file().find("<web-management-user>"); at != std::string::npos;
       at = file().find("<web-management-user>", at + 1))
    count++;
  EXPECT_EQ(count, 2u);

  // Deleting s1 frees number 1, and the next add (s3) takes that lowest free number rather than 3,
  // so its tty becomes vistane1.
  ASSERT_EQ(vistane_db_user_op(VISTANE_OP_DELETE, "s1"), 0);
  EXPECT_EQ(find_sid("s1").vs_id, 0u);
  ASSERT_EQ(add("guest", "s3"), 0);
  vistane_session_t s = find_sid("s3");
  EXPECT_EQ(s.vs_id, 1u);
  EXPECT_NE(file().find("<tty>vistane1</tty>"), std::string::npos);
  vistane_session_t u;
  ASSERT_EQ(vistane_db_user_op(VISTANE_OP_FIND_USER, "guest", &u), 0);
  EXPECT_STREQ(u.vs_session_id, "s3");
  EXPECT_STREQ(u.vs_from, "192.0.2.7");
  EXPECT_EQ(u.vs_timeout, 600u);
  EXPECT_EQ(u.vs_login_time, kT0);
}

TEST_F(VistaneDb, IdleExpiryHoldsAtTheExactBoundary) {
  root_.write_file("/jail/var/sess/sess_keep", "x");
  root_.write_file("/jail/var/sess/sess_gone", "x");
  ASSERT_EQ(add("a", "keep", 101), 0);
  set_clock(kT0 + 1);
  ASSERT_EQ(add("b", "gone", 99), 0);
  // At +100 gone is exactly its time-out idle; at +101 keep is, and gone is
  // one second past.
  set_clock(kT0 + 100);
  struct stat before {};
  ASSERT_EQ(stat(root_.path(VISTANE_USERS_FILE).c_str(), &before), 0);
  // At +100, keep is idle 100 against a time-out of 101, and gone is idle 99 against 99. Both
  // stay, so a session expires only when its idle time is strictly greater than its time-out.
  ASSERT_EQ(vistane_db_user_op(VISTANE_OP_EXPIRE), 0);
  EXPECT_NE(find_sid("keep").vs_id, 0u);
  EXPECT_NE(find_sid("gone").vs_id, 0u);
  // A pass that expires nothing leaves the file itself in place.
  struct stat after {};
  ASSERT_EQ(stat(root_.path(VISTANE_USERS_FILE).c_str(), &after), 0);
  // An unchanged inode shows the file was not replaced when nothing expired.
  EXPECT_EQ(after.st_ino, before.st_ino);
  set_clock(kT0 + 101);
  // At +101, gone is idle 100, which is more than 99, so it goes and its sess_gone page file is
  // removed with it. keep is idle 101, equal to its time-out, so it stays.
  ASSERT_EQ(vistane_db_user_op(VISTANE_OP_EXPIRE), 0);
  EXPECT_NE(find_sid("keep").vs_id, 0u);
  EXPECT_EQ(find_sid("gone").vs_id, 0u);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/jail/var/sess/sess_gone")));
  struct stat st {};
  ASSERT_EQ(stat(root_.path("/jail/var/sess/sess_keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  set_clock(kT0 + 102);
  // At +102, keep is idle 102, which is more than 101, so it expires.
  ASSERT_EQ(vistane_db_user_op(VISTANE_OP_EXPIRE), 0);
  EXPECT_EQ(find_sid("keep").vs_id, 0u);
}

TEST_F(VistaneDb, UnsafeValuesAreRefused) {
  struct Case {
    const char *user;
    const char *sid;
  } cases[] = {{"o'brien", "s1"}, {"admin", "it's"}, {"admin", "../../etc"}, {"admin", "a/b"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.sid);
    EXPECT_EQ(add(c.user, c.sid), -1);
    vistane_session_t s;
    EXPECT_EQ(vistane_db_user_op(VISTANE_OP_FIND_SID, c.sid, &s),
              std::strchr(c.sid, '\'') ? -1 : 0);
    EXPECT_EQ(s.vs_id, 0u);
  }
  // Delete also refuses an id with a quote. An unknown operation number returns -1.
  EXPECT_EQ(vistane_db_user_op(VISTANE_OP_DELETE, "x'y"), -1);
  EXPECT_EQ(vistane_db_user_op(99), -1);
  // None of the refused calls created the users file.
  EXPECT_FALSE(std::filesystem::exists(root_.path(VISTANE_USERS_FILE)));
}

TEST_F(VistaneDb, BadFilesReadAsAnEmptyTable) {
  std::string huge = "<web-management-users>";
  huge.append(17 * 1024 * 1024, ' ');
  huge.append("</web-management-users>");
  // The cases are an empty file, non-XML text, unclosed elements, the wrong root and a root padded
  // past 17 MiB with spaces. Each is read as an empty table, so the new session gets id 1. The
  // final, well-formed table already holds id 1, so the new session gets 2.
  const std::string cases[] = {
      "",
      "not xml",
      "<web-management-users><web-management-user>",
      "<other/>",
      huge,
      "<web-management-users><web-management-user><id>1</id><session-id>s9</session-id>"
      "</web-management-user></web-management-users>"};
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    root_.write_file(VISTANE_USERS_FILE, cases[i]);
    ASSERT_EQ(add("admin", "new"), 0);
    vistane_session_t s = find_sid("new");
    // The last, well-formed table keeps its session 1: the new one gets 2.
    EXPECT_EQ(s.vs_id, i + 1 == std::size(cases) ? 2u : 1u);
  }
}

TEST_F(VistaneDb, WritesNeverFollowLinksPlantedInTheSessionDirectory) {
  root_.write_file("/outside", "precious");
  // Links to /outside are planted at the users file name plus "+", at php.log and at the victim's
  // page session file.
  ASSERT_EQ(symlink(root_.path("/outside").c_str(), (root_.path(VISTANE_USERS_FILE) + "+").c_str()),
            0);
  ASSERT_EQ(symlink(root_.path("/outside").c_str(), root_.path("/jail/var/sess/php.log").c_str()),
            0);
  ASSERT_EQ(
      symlink(root_.path("/outside").c_str(), root_.path("/jail/var/sess/sess_victim").c_str()), 0);
  chmod(root_.path("/outside").c_str(), 0644);
  // Time-out 1 with the clock at +5 gives idle 5, so this session expires.
  ASSERT_EQ(add("admin", "victim", 1), 0);
  set_clock(kT0 + 5);
  ASSERT_EQ(vistane_db_user_op(VISTANE_OP_EXPIRE), 0);
  // Neither the content nor the 0644 mode of the link target changes.
  EXPECT_EQ(root_.read_file("/outside"), "precious");
  struct stat st {};
  ASSERT_EQ(stat(root_.path("/outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The planted page session link is removed itself, not its target.
  EXPECT_FALSE(std::filesystem::is_symlink(root_.path("/jail/var/sess/sess_victim")));
  EXPECT_NE(file().find("web-management-users"), std::string::npos);
}

TEST_F(VistaneDb, ListingShowsWStyleTimesAndIdleForms) {
  // The C locale keeps the month and weekday names in English.
  setenv("LC_ALL", "C", 1);
  struct Case {
    time_t login_ago, idle;
    const char *login_text, *idle_text;
  } cases[] = {
      {30, 30, "10:12PM", "-"},
      {3000, 3000, "9:23PM", "50"},
      {86400 * 2, 7320, "Sun10PM", " 2:02"},
      {86400 * 8, 86400 * 2, "06Nov23", "2days"},
      {86400 * 3, 129600, "Sat10PM", "1day "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.login_text);
    // Each case starts with a reset and no file, so the only entry is the one built here.
    vistane_db_reset();
    std::filesystem::remove(root_.path(VISTANE_USERS_FILE));
    vistane_session_t s = session("admin", "lst");
    s.vs_login_time = kT0 - c.login_ago;
    s.vs_last_update = kT0 - c.idle;
    // The huge time-out keeps an idle time of days far below it.
    s.vs_timeout = 1u << 30;
    ASSERT_EQ(vistane_db_user_op(VISTANE_OP_ADD, &s), 0);
    std::string out = listing(kT0);
    char login[160], idle[160];
    std::snprintf(login, sizeof login, "<login-time tavix:seconds=\"%lld\">%s</login-time>",
                  static_cast<long long>(kT0 - c.login_ago), c.login_text);
    std::snprintf(idle, sizeof idle, "<idle-time tavix:seconds=\"%lld\">%s</idle-time>",
                  static_cast<long long>(c.idle), c.idle_text);
    EXPECT_NE(out.find(login), std::string::npos) << out;
    EXPECT_NE(out.find(idle), std::string::npos) << out;
    EXPECT_NE(out.find("<user>admin</user>"), std::string::npos);
  }
  root_.write_file(VISTANE_USERS_FILE, "<web-management-users><x/>");
  // A malformed file lists as an empty root element.
  EXPECT_EQ(listing(kT0), "<web-management-users/>\n");
  root_.write_file(VISTANE_USERS_FILE, "<web-management-users><from/></web-management-users>");
  // An empty from element is listed as "<from/>".
  EXPECT_NE(listing(kT0).find("<from/>"), std::string::npos);
  unsetenv("LC_ALL");
}

TEST_F(VistaneDb, LogoutByUserAndTerminal) {
  ASSERT_EQ(add("admin", "a1"), 0);
  ASSERT_EQ(add("admin", "a2"), 0);
  ASSERT_EQ(add("oper", "o1"), 0);
  root_.write_file("/jail/var/sess/sess_a1", "x");
  struct Case {
    const char *words;
    int result;
  } refused[] = {{"tty vist*ane", 1},    {"user", 1}, {"bogus x", 1}, {"", 1}, {"user o'brien", 1},
                 {"user nobody-here", 1}};
  for (const Case &c : refused) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(ui_logout_user(c.words, nullptr), c.result);
  }
  // oper's session was added third, so it is on vistane3. tty and user can come in either order
  // and must both match.
  EXPECT_EQ(ui_logout_user("tty vistane3 user oper", nullptr), 0);
  EXPECT_EQ(find_sid("o1").vs_id, 0u);
  // Only a2 is on vistane2, so a1 stays.
  EXPECT_EQ(ui_logout_user("user admin tty vistane2", nullptr), 0);
  EXPECT_NE(find_sid("a1").vs_id, 0u);
  // Removing a1 also deletes its sess_a1 page file.
  EXPECT_EQ(ui_logout_user("user admin", nullptr), 0);
  EXPECT_EQ(find_sid("a1").vs_id, 0u);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/jail/var/sess/sess_a1")));
  ASSERT_EQ(add("x", "x1"), 0);
  ASSERT_EQ(add("y", "y1"), 0);
  // A trailing "*" matches every vistane terminal, which leaves the file with no user elements.
  EXPECT_EQ(ui_logout_user("tty vistane*", nullptr), 0);
  EXPECT_EQ(file().find("<web-management-user>"), std::string::npos);
}

TEST_F(VistaneDb, ForwardedLogoutIsAType10Request) {
  root_.mkdirs("/jail/var/run");
  // The listen backlog keeps both forwarded connections queued until they are accepted after the
  // calls have returned.
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s",
                root_.path("/jail/var/run/vosd_gk").c_str());
  ASSERT_EQ(bind(l, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun), 0);
  ASSERT_EQ(listen(l, 5), 0);
  // With no local words, the text is forwarded to vosd_gk as one gk_request_t. Its type is
  // GK_TYPE_LOGOUT in network byte order, gk_data is 1 and gk_text holds the words. "bogus" is
  // refused before any connection, so only two requests arrive.
  EXPECT_EQ(ui_logout_user(nullptr, "tty vistane*"), 0);
  EXPECT_EQ(ui_logout_user(nullptr, "user admin tty vistane2"), 0);
  EXPECT_EQ(ui_logout_user(nullptr, "bogus"), 1);
  const char *texts[] = {"tty vistane*", "user admin tty vistane2"};
  for (const char *want : texts) {
    int c = accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    gk_request_t rec;
    ASSERT_EQ(recv(c, &rec, sizeof rec, MSG_WAITALL), static_cast<ssize_t>(sizeof rec));
    EXPECT_EQ(ntohl(rec.gk_type), static_cast<uint32_t>(GK_TYPE_LOGOUT));
    EXPECT_EQ(rec.gk_data, 1u);
    EXPECT_STREQ(rec.gk_text, want);
    close(c);
  }
  close(l);
  std::filesystem::remove(root_.path("/jail/var/run/vosd_gk"));
  // With the socket file gone, forwarding fails and the call returns 1.
  EXPECT_EQ(ui_logout_user(nullptr, "tty vistane1"), 1); // nobody listens
}

// The command line: -x lists, -L logs out (not on the security-gateway
// family, where it is forwarded).
TEST_F(VistaneDb, CommandLineListsAndLogsOut) {
  ASSERT_EQ(add("admin", "c1"), 0);
  ASSERT_EQ(add("oper", "c2"), 0);
  root_.mkdirs("/dev"); // the daemon seeds its random method at start-up
  std::filesystem::create_symlink("/dev/urandom", root_.path("/dev/urandom"));
  // Runs the daemon binary with its stderr discarded. It returns the exit status, or -1 if the
  // process did not exit normally.
  auto run = [&](const std::string &args, std::string *out) {
    std::string cmd = std::string(PORTIQD_BIN) + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  std::string out;
  EXPECT_EQ(run("-x", &out), 0);
  EXPECT_NE(out.find("<user>admin</user>"), std::string::npos) << out;
  // A session refreshed just now is listed with idle 0, shown as "-".
  EXPECT_NE(out.find("<idle-time tavix:seconds=\"0\">-</idle-time>"), std::string::npos) << out;
  EXPECT_EQ(run("-L 'tty vist*ane'", &out), 1);
  EXPECT_EQ(run("-L 'user oper'", &out), 0);
  // oper has no session left, so the second logout returns 1.
  EXPECT_EQ(run("-L 'user oper'", &out), 1);
  EXPECT_EQ(run("-L 'tty vistane*'", &out), 0);
  EXPECT_EQ(file().find("<web-management-user>"), std::string::npos);
}

} // namespace
