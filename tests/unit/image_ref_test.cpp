// Image references from compose files: the reference syntax decides what
// reaches syft, and names syft would read as a source scheme are qualified.
#include "scanner/image_ref.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvor {
namespace {

// Each case goes to image_reference_problem on its own; a null problem means the reference must be
// accepted, otherwise the result must be exactly the fixed prefix "Image reference not scanned: "
// followed by the case's reason. So "registry:2" passes as a name with tag "2", while "registry:"
// followed by a host and path is refused as a scheme.
TEST(ImageReference, OnlyTheReferenceSyntaxReachesSyft) {
  struct Case {
    std::string image;
    const char* problem;  // nullptr: may be scanned
  };
  // Sixty-four hexadecimal digits make "sha256:" + hex64 a well-formed digest. Against it, 32 'F'
  // shows that 32 digits and upper case pass, and 40 'g' fails because 'g' is not hexadecimal.
  const std::string hex64(64, 'a');
  // The lengths probe both edges. "a:" plus 128 't' is a tag of 1 + 127 characters and passes,
  // while 129 fails. A name of 255 'a' passes and 256 fails. Scheme refusals ignore case
  // ("Docker:nginx"), but the message names the scheme in lower case.
  const Case cases[] = {
      {"nginx", nullptr},
      {"nginx:1.25", nullptr},
      {"library/nginx:1.25-alpine", nullptr},
      {"ghcr.io/acme/worker:2", nullptr},
      {"registry.example.com:5000/team/app@sha256:" + hex64, nullptr},
      {"localhost/app", nullptr},
      {"localhost:5000/a__b/c.d/e---f:V1_x.y-z", nullptr},
      {"Registry.Example.COM/app", nullptr},
      {"[::1]:5000/app", nullptr},
      {"10.0.0.1:5000/app:latest", nullptr},
      {"app@sha256+b64u.x-y_z:" + std::string(32, 'F'), nullptr},
      {"a:" + std::string(128, 't'), nullptr},
      {std::string(255, 'a'), nullptr},
      {"registry:2", nullptr},  // a name that syft would read as a scheme: qualified, not refused
      {"docker:dind", nullptr},
      {"containerd:x", nullptr},
      // paths to the disk
      {"/root", "it is a file path, not an image name."},
      {"../../../../home", "it is a file path, not an image name."},
      {"~/.ssh", "it is a file path, not an image name."},
      {"./backup.tar", "it is a file path, not an image name."},
      {"app/../../etc",
       "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\"."},
      {"app//x", "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\"."},
      {"app/", "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\"."},
      {"a..b", "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\"."},
      {"a___b", "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\"."},
      {"a-", "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\"."},
      {"caf\xc3\xa9", "a name component is not lower-case letters and digits joined by \".\", \"_\", \"__\" or \"-\"."},
      {"Nginx", "the repository name must be lower case."},
      {"ghcr.io/Acme/app", "the repository name must be lower case."},
      // tags, digests, registries, lengths
      {"nginx:", "the tag is not a letter, digit or \"_\" followed by at most 127 of those, \".\" and \"-\"."},
      {"nginx:.x", "the tag is not a letter, digit or \"_\" followed by at most 127 of those, \".\" and \"-\"."},
      {"nginx:a:b", "the tag is not a letter, digit or \"_\" followed by at most 127 of those, \".\" and \"-\"."},
      {"a:" + std::string(129, 't'),
       "the tag is not a letter, digit or \"_\" followed by at most 127 of those, \".\" and \"-\"."},
      {"nginx@sha256:abc", "the digest is not an algorithm, \":\" and at least 32 hexadecimal digits."},
      {"nginx@" + hex64, "the digest is not an algorithm, \":\" and at least 32 hexadecimal digits."},
      {"nginx@1sha:" + hex64, "the digest is not an algorithm, \":\" and at least 32 hexadecimal digits."},
      {"nginx@sha256:" + std::string(40, 'g'),
       "the digest is not an algorithm, \":\" and at least 32 hexadecimal digits."},
      {"host-:5000/app", "the registry is not a host name with an optional port."},
      {"host:port/app", "the registry is not a host name with an optional port."},
      {"[zz]/app", "the registry is not a host name with an optional port."},
      {"@sha256:" + hex64, "it names no image."},
      {std::string(256, 'a'), "the name is longer than 255 characters."},
      // options, white space, control characters, source schemes with paths
      {"-q", "it begins with \"-\" and would be read as an option."},
      {"--config=evil.yaml", "it begins with \"-\" and would be read as an option."},
      {"nginx latest", "it holds white space or a control character."},
      {"nginx\t", "it holds white space or a control character."},
      {"nginx\x1b[2J", "it holds white space or a control character."},
      {"nginx\xc2\x85", "it holds white space or a control character."},
      {"nginx\xe3\x80\x80", "it holds white space or a control character."},
      {"dir:/root", "it names the syft source scheme \"dir:\"."},
      {"file:/etc/shadow", "it names the syft source scheme \"file:\"."},
      {"registry:attacker.example.net:5000/x", "it names the syft source scheme \"registry:\"."},
      {"Docker:nginx", "it names the syft source scheme \"docker:\"."},
      {"docker-archive:/tmp/a.tar", "it names the syft source scheme \"docker-archive:\"."},
      {"oci-dir:/", "it names the syft source scheme \"oci-dir:\"."},
      {"containerd:/x", "it names the syft source scheme \"containerd:\"."},
  };
  // Each failure prints the image, so one wrong case is named without stopping the rest.
  for (const auto& c : cases) {
    auto problem = scanner::image_reference_problem(c.image);
    if (!c.problem) {
      // value_or("") only feeds the failure message, showing the unexpected refusal text.
      EXPECT_FALSE(problem) << c.image << ": " << problem.value_or("");
    } else {
      // If the reference is wrongly accepted, the empty fallback never equals the prefixed reason,
      // so this case fails too.
      EXPECT_EQ(problem.value_or(""), std::string("Image reference not scanned: ") + c.problem) << c.image;
    }
  }
}

// The expected sources show three outcomes. A reference passes unchanged. A one-component name
// whose text before ":" is a scheme gets "docker.io/library/" in front ("registry:2" becomes
// "docker.io/library/registry:2"). A registry host spelled like a scheme gets "registry:" in front
// ("registry:5000/team/app"). "registry@sha256:…" and "team/docker:1" stay unchanged because no
// scheme-like word sits directly before a colon at the start.
TEST(ImageReference, SyftSourceOfAValidReference) {
  const std::pair<const char*, const char*> cases[] = {
      {"nginx:1.25", "nginx:1.25"},
      {"ghcr.io/acme/worker:2", "ghcr.io/acme/worker:2"},
      {"registry:2", "docker.io/library/registry:2"},
      {"docker:dind", "docker.io/library/docker:dind"},
      {"oci-archive:a.tar", "docker.io/library/oci-archive:a.tar"},
      {"dir:latest@sha256:0123456789abcdef0123456789abcdef",
       "docker.io/library/dir:latest@sha256:0123456789abcdef0123456789abcdef"},
      {"registry@sha256:0123456789abcdef0123456789abcdef", "registry@sha256:0123456789abcdef0123456789abcdef"},
      {"registry:5000/team/app", "registry:registry:5000/team/app"},
      {"localhost:5000/app", "localhost:5000/app"},
      {"team/docker:1", "team/docker:1"},
  };
  for (const auto& [image, source] : cases) {
    // The mapping is only asserted for references that validation accepts, which matches the order
    // the scanner uses.
    EXPECT_FALSE(scanner::image_reference_problem(image)) << image;
    EXPECT_EQ(scanner::syft_image_source(image), source) << image;
  }
}

}  // namespace
}  // namespace talvor
