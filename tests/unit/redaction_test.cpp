// Redaction of credential values in endpoint contexts and tool error texts.
#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace redaction_test {

using namespace talvor::core;

TEST(Redaction, NinePatternsInOrder) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"API_KEY=abc123 next", "API_KEY=[REDACTED] next"},
      {"api-key: abc", "api-key: [REDACTED]"},
      {"apikey =  abc&x=1", "apikey =  [REDACTED]&x=1"},
      {"token=abc", "token=[REDACTED]"},
      {"access_token: abc", "access_token: [REDACTED]"},
      {"client_secret=s3", "client_secret=[REDACTED]"},
      {"SECRET = s", "SECRET = [REDACTED]"},
      {"password=\"hunter2\", next", "password=[REDACTED] next"},
      {"passwd:x", "passwd:[REDACTED]"},
      {"SENTRY_DSN=https://k@sentry.io/1", "SENTRY_DSN=[REDACTED]"},
      {"https://x/?a=1&password=p&b=2", "https://x/?a=1&password=[REDACTED]&b=2"},
      {"https://x/cb?secret=s&token=t", "https://x/cb?secret=[REDACTED]&token=[REDACTED]"},
      {"my_secret_key=value", "my_secret_key=value"},
      {"tokens: 5", "tokens: 5"},
      {"no credentials here", "no credentials here"},
      // Unicode white space and case folding
      {"token=\xe3\x80\x80value", "token=\xe3\x80\x80[REDACTED]"},
      {"PASSWORD\xc2\xa0=\xc2\xa0x y", "PASSWORD\xc2\xa0=\xc2\xa0[REDACTED] y"},
      {"API_\xe2\x84\xaa"
       "EY=abc",
       "API_\xe2\x84\xaa"
       "EY=[REDACTED]"},
      {"\xc5\xbf"
       "ecret=abc",
       "\xc5\xbf"
       "ecret=[REDACTED]"},
      {"AP\xc4\xb0_KEY=abc", "AP\xc4\xb0_KEY=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_context(c.text), c.expected) << c.text;
}

// Credentials that carry no key name of the nine patterns; each case also
// holds after a second pass (the upload redacts again).
TEST(Redaction, UserInfoAuthorizationNetrcTokenShapesAndKeys) {
  struct Case {
    std::string text, expected;
  };
  const std::string gh(36, 'A');
  const Case cases[] = {
      {"curl https://admin:hunter2@host/x", "curl https://admin:[REDACTED]@host/x"},
      {"redis://:s3cr3t@cache:6379/0", "redis://:[REDACTED]@cache:6379/0"},
      // the password runs to the last "@" of the authority, as URL parsers read it
      {"postgres://u:p@ss:w@db/app", "postgres://u:[REDACTED]@db/app"},
      {"postgres://a:p@ss@db 'mysql://b:c@@d@e:3306' x@y",
       "postgres://a:[REDACTED]@db 'mysql://b:[REDACTED]@e:3306' x@y"},
      // a port or a path is no password
      {"https://host:8443/a@b https://user@host/", "https://host:8443/a@b https://user@host/"},
      {"-H 'Authorization: Bearer sk_live_abcdefghijkl' https://api.x.com",
       "-H 'Authorization: Bearer [REDACTED]' https://api.x.com"},
      {"\"authorization\": \"Basic dXNlcjpwYXNz\", url: https://x.io",
       "\"authorization\": \"Basic [REDACTED]\", url: https://x.io"},
      {"AUTHORIZATION=opaque-value next", "AUTHORIZATION=[REDACTED] next"},
      {"machine github.com login bot password hunter2 https://x",
       "machine github.com login bot password [REDACTED] https://x"},
      {"git clone https://github.com/o/r password ghp_" + gh, "git clone https://github.com/o/r password [REDACTED]"},
      {"gho_" + gh + " ghs_" + gh + " github_pat_11AB_" + gh, "[REDACTED] [REDACTED] [REDACTED]"},
      {"hook https://hooks.slack.com xoxb-1234-5678-abcdefgh", "hook https://hooks.slack.com [REDACTED]"},
      {"stripe sk_live_abcdefgh12 rk_live_ZYXWVUTS99 sk_test_abcdefgh12",
       "stripe [REDACTED] [REDACTED] sk_test_abcdefgh12"},
      {"aws AKIAIOSFODNN7EXAMPLE ASIAIOSFODNN7EXAMPLE", "aws [REDACTED] [REDACTED]"},
      // shapes inside longer words, or too short, are left alone
      {"xghp_" + gh + " AKIAIOSFODNN7EXAMPLEX ghp_short", "xghp_" + gh + " AKIAIOSFODNN7EXAMPLEX ghp_short"},
      {"k = '-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIB\nAAKC\n-----END RSA PRIVATE KEY-----' # https://x",
       "k = '-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----' # https://x"},
      {"password:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n",
       "password:\n[REDACTED] OPENSSH PRIVATE KEY-----[REDACTED]"},
  };
  for (const auto& c : cases) {
    std::string once = redact_sensitive_context(c.text);
    EXPECT_EQ(once, c.expected) << c.text;
    EXPECT_EQ(redact_sensitive_context(once), once) << c.text;
  }
}

// Authorization values after any scheme word, PGP private keys, presigned
// URL signatures and more token shapes; each also holds after a second pass.
TEST(Redaction, AuthorizationValuesPgpKeysAndMoreTokenShapes) {
  struct Case {
    std::string text, expected;
  };
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const Case cases[] = {
      // everything after "Authorization:"; a known scheme word stays
      {"Authorization: OAuth oauth_consumer_key=\"k\", oauth_signature=\"s%3D\"", "Authorization: OAuth [REDACTED]"},
      {"authorization: JWT abc.def", "authorization: JWT [REDACTED]"},
      {"Authorization: SSWS 00abc", "Authorization: SSWS [REDACTED]"},
      {"Authorization: DPoP tok", "Authorization: DPoP [REDACTED]"},
      {"Authorization: Key abc", "Authorization: Key [REDACTED]"},
      {"Authorization: SCRAM-SHA-256 c=biws,r=abc", "Authorization: SCRAM-SHA-256 [REDACTED]"},
      {"Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
       "SignedHeaders=host, Signature=5d672d79",
       "Authorization: AWS4-HMAC-SHA256 [REDACTED]"},
      {"Authorization: Bearer abc def ghi", "Authorization: Bearer [REDACTED]"},
      // an unknown first word may be the credential itself: it goes too
      {"Authorization: Custom abc", "Authorization: [REDACTED]"},
      {"authorization: abc123 # note", "authorization: [REDACTED]"},
      {"Proxy-Authorization: Basic dXNlcg==", "Proxy-Authorization: Basic [REDACTED]"},
      {"headers: {Authorization: `Bearer ${t}`, x: 1}", "headers: {Authorization: `Bearer [REDACTED]`, x: 1}"},
      // a quoted header or value ends at its quote
      {"curl -H 'Authorization: OAuth abc def' https://x.io", "curl -H 'Authorization: OAuth [REDACTED]' https://x.io"},
      {"{\"Authorization\": \"Mac id=1 ts=2\", \"url\": \"https://x\"}",
       "{\"Authorization\": \"[REDACTED]\", \"url\": \"https://x\"}"},
      {"\"authorization\": Bearer x y", "\"authorization\": Bearer [REDACTED]"},
      {"AUTHORIZATION=opaque-value next", "AUTHORIZATION=[REDACTED] next"},
      {"Authorization:", "Authorization:"},
      // PGP private key blocks
      {"key = '-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: 1\n\nlQOYBF\n=abcd\n-----END PGP PRIVATE KEY "
       "BLOCK-----'",
       "key = '-----BEGIN PGP PRIVATE KEY BLOCK-----[REDACTED]-----END PGP PRIVATE KEY BLOCK-----'"},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQENBF\n", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQENBF\n"},
      // presigned URLs keep the parameter name
      {"https://b.s3.amazonaws.com/"
       "k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=fe5f80f77d5fa3beca038a248ff027d04&x=1",
       "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=[REDACTED]&x=1"},
      // token shapes
      {"gitlab glpat-xxxxxxxxxxxxxxxxxxxx1234 end", "gitlab [REDACTED] end"},
      {"npm npm_" + std::string(36, 'a') + " end", "npm [REDACTED] end"},
      {"maps AIzaSyA-1234567890abcdefghijklmnopqrstu end", "maps [REDACTED] end"},
      {"openai sk-proj-" + std::string(40, 'A') + "_-x end", "openai [REDACTED] end"},
      {"openai sk-" + std::string(48, 'b') + " end", "openai [REDACTED] end"},
      {"jwt " + jwt + " end", "jwt [REDACTED] end"},
      {"unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0. end", "unsigned [REDACTED] end"},
      // near misses stay
      {"npm_config_cache sk-learn task-" + std::string(30, 'a') + " eyJonly glpat-short AIzaShort",
       "npm_config_cache sk-learn task-" + std::string(30, 'a') + " eyJonly glpat-short AIzaShort"},
  };
  for (const auto& c : cases) {
    std::string once = redact_sensitive_context(c.text);
    EXPECT_EQ(once, c.expected) << c.text;
    EXPECT_EQ(redact_sensitive_context(once), once) << c.text;
  }
}

// Long lines are filtered 32 positions at a time: each credential is found
// at every place in a block and across its edge, by both forms; a line with
// none comes back as itself.
TEST(Redaction, FindsCredentialsAtEveryBlockPosition) {
  const std::string gh(36, 'A');
  const std::pair<std::string, std::string> cases[] = {
      {"API_KEY=abc123", "API_KEY=[REDACTED]"},
      {"Token: t", "Token: [REDACTED]"},
      {"DSN=x", "DSN=[REDACTED]"},
      {"?Secret=s", "?Secret=[REDACTED]"},
      {"https://admin:hunter2@host", "https://admin:[REDACTED]@host"},
      {"'Authorization: Bearer x'", "'Authorization: Bearer [REDACTED]'"},
      {"login bot password p", "login bot password [REDACTED]"},
      {"ghp_" + gh, "[REDACTED]"},
      {"github_pat_" + gh, "[REDACTED]"},
      {"xoxb-12345678", "[REDACTED]"},
      {"rk_live_abcdefgh", "[REDACTED]"},
      {"AKIAIOSFODNN7EXAMPLE", "[REDACTED]"},
      {"\"Authorization: OAuth x\"", "\"Authorization: OAuth [REDACTED]\""},
      {"X-Amz-Signature=abc", "X-Amz-Signature=[REDACTED]"},
      {"glpat-" + std::string(20, 'z'), "[REDACTED]"},
      {"npm_" + std::string(36, 'N'), "[REDACTED]"},
      {"AIza" + std::string(35, 'g'), "[REDACTED]"},
      {"sk-" + std::string(20, 'k'), "[REDACTED]"},
      {"eyJa.eyJb.c", "[REDACTED]"},
  };
  std::string scratch;
  for (const auto& [credential, blanked] : cases) {
    for (std::size_t pad = 0; pad < 70; ++pad) {
      for (const std::string after : {"", " ........................................"}) {
        const std::string before = std::string(pad, '.') + " ";
        const std::string text = before + credential + after;
        EXPECT_EQ(redact_sensitive_context(text), before + blanked + after) << text;
        EXPECT_EQ(redact_sensitive_context(text, scratch), before + blanked + after) << text;
      }
    }
  }
  const std::string clean = "return session_timeout_order.invoice(token_price) + https://sentry.io/page_account";
  EXPECT_EQ(redact_sensitive_context(clean, scratch).data(), clean.data());
}

}  // namespace redaction_test
