// The directive checker: what it refuses (with the line) and what a good file
// gives the translation.
#include <gtest/gtest.h>

#include "directives.h"
#include "translate.h"

namespace {

using tavix::httpd::Config;
using tavix::httpd::parse_config;

// Each text is parsed as file "f". The needle is a substring of the error, so it checks the
// "f:<line>:" prefix as well as the message.
TEST(HttpdDirectives, RefusesWithTheLine) {
  struct Case {
    const char *text;
    const char *needle;
  } cases[] = {
      {"Listen 80\nBogus 1\n", "f:2: unknown directive 'Bogus'"},
      {"Listen 8o\n", "f:1: Listen: bad number '8o'"},
      {"Listen 70000\n", "f:1: Listen: bad number '70000'"},
      {"LimitClients -1\n", "f:1: LimitClients: bad number '-1'"},
      {"ServerName \"abc\n", "f:1: unclosed quote"},
      {"<VirtualHost *:443>\n  SSLEngine on\n", "f:1: <VirtualHost> not closed"},
      {"</VirtualHost>\n", "f:1: </VirtualHost> without <VirtualHost>"},
      {"<VirtualHost *:1>\n<VirtualHost *:2>\n", "f:2: <VirtualHost> inside <VirtualHost>"},
      {"SSLEngine on\n", "f:1: SSLEngine outside <VirtualHost>"},
      {"<VirtualHost *:1>\nListen 5\n</VirtualHost>\n", "f:2: Listen inside <VirtualHost>"},
      {"LoadModule a\n", "f:1: LoadModule: wrong number of arguments"},
      {"<Directory />\n", "f:1: unknown block"},
      {"CaptivePortalSecureAuth 2\n", "f:1: CaptivePortalSecureAuth: bad number '2'"},
  };
  // SCOPED_TRACE puts the failing input into any failure report from this iteration.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    std::string err;
    EXPECT_FALSE(parse_config(c.text, "f", &cfg, &err));
    // On a mismatch, the full error text is printed next to the expectation.
    EXPECT_NE(err.find(c.needle), std::string::npos) << err;
  }
}

TEST(HttpdDirectives, FreeTextKeepsQuotesAndLeavesNoDirective) {
  Config cfg;
  std::string err;
  ASSERT_TRUE(
      parse_config("CaptivePortalHdrMsg a \"quoted Listen 99\nListen 8080\n", "f", &cfg, &err))
      << err;
  ASSERT_EQ(cfg.listens.size(), 1u);
  EXPECT_EQ(cfg.listens[0].port, 8080u);
}

TEST(HttpdDirectives, TranslatesListenersTlsAndRedirect) {
  const char *text = "Listen 80\nListen [::]:80\nListen 443\n<VirtualHost *:443>\n"
                     "  ServerName \"h\"\n  SSLEngine on\n  SSLCipherSuite HIGH\n"
                     "  SSLProtocol ALL -SSLV3 -TLSv1 -TLSv1.1 +TLSv1.2\n"
                     "  SSLCertificateFile \"/c.pem\"\n  SSLCertificateKeyFile \"/k.pem\"\n"
                     "</VirtualHost>\nChroot /jail\nDocumentRoot \"/html\"\n"
                     "Redirect permanent / https://10.0.0.1/\n";
  Config cfg;
  std::string err;
  ASSERT_TRUE(parse_config(text, "f", &cfg, &err)) << err;
  // env.as_root keeps its default of false, which is why the Chroot line must produce no
  // server.chroot.
  tavix::httpd::TranslateEnv env;
  env.main_socket = "/run/x.sock";
  std::string out = tavix::httpd::translate(cfg, env);
  EXPECT_NE(out.find("$SERVER[\"socket\"] == \"0.0.0.0:80\""), std::string::npos);
  EXPECT_NE(out.find("$SERVER[\"socket\"] == \"[::]:80\""), std::string::npos);
  size_t tls = out.find("$SERVER[\"socket\"] == \"0.0.0.0:443\"");
  ASSERT_NE(tls, std::string::npos);
  // The text from the 443 socket condition up to its first '}' is that listener's block alone.
  std::string block = out.substr(tls, out.find('}', tls) - tls);
  EXPECT_NE(block.find("ssl.engine = \"enable\""), std::string::npos);
  // The "+TLSv1.2" in SSLProtocol is expected to become the OpenSSL minimum protocol.
  EXPECT_NE(block.find("\"MinProtocol\" => \"TLSv1.2\""), std::string::npos);
  EXPECT_EQ(block.find("url.redirect"), std::string::npos); // never on the TLS listener
  EXPECT_NE(out.find("url.redirect"), std::string::npos);
  EXPECT_EQ(out.find("server.chroot"), std::string::npos); // not root: no chroot
}

} // namespace
