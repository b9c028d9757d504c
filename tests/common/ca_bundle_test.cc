/*
 * Checks which source of CA certificates is chosen for different file trees and environment
 * settings. Each case lists entries made by File, Dir and Link; TempRoot writes them below a fresh
 * temporary directory, and ChooseCaSource gets that directory as its root together with the case's
 * environment. The returned kind and path are then compared with the expected ones. Every case has
 * its own root, so no file of one case can influence the next.
 */
#include "common/ca_bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Kind = CaSource::Kind;

// These paths begin with a slash and are appended to the root as plain strings.
constexpr char kDebian[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kFedora[] = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr char kRhel[] = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr char kSuse[] = "/etc/ssl/ca-bundle.pem";
constexpr char kAlpine[] = "/etc/ssl/cert.pem";

/// One entry of a fake file tree, relative to its root.
struct Entry {
  enum class Type { kFile, kDirectory, kLink };
  Type type;
  std::string path;
  std::string link_target = {};  // for kLink, as written into the link
};
Entry File(std::string path) { return {Entry::Type::kFile, std::move(path)}; }
Entry Dir(std::string path) {
  return {Entry::Type::kDirectory, std::move(path)};
}
Entry Link(std::string path, std::string target) {
  return {Entry::Type::kLink, std::move(path), std::move(target)};
}

/// A private temporary directory, removed with everything in it.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and `path_` is copied
    // only after the name is final.
    std::string name = (fs::temp_directory_path() / "ca_bundle_XXXXXX");
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempRoot() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the same directory a second time, possibly while the other object still
  // uses it.
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }

  void Make(const Entry& entry) const {
    // Joined as strings on purpose: the path operator `/` drops its left side when the right side
    // is absolute, so the entry would land in the machine's real /etc.
    const fs::path where = path_ + entry.path;
    fs::create_directories(where.parent_path());
    switch (entry.type) {
      case Entry::Type::kFile:
        // The temporary stream closes at the end of the statement, so the line is on disk before
        // the choice is made.
        std::ofstream(where) << "-----BEGIN CERTIFICATE-----\n";
        break;
      case Entry::Type::kDirectory:
        fs::create_directories(where);
        break;
      case Entry::Type::kLink:
        // The target is stored as written. A relative one resolves from the link's directory: from
        // /etc/pki/tls/certs, `../../ca-trust` is /etc/pki/ca-trust inside the root. An absolute
        // one leaves the root.
        fs::create_symlink(entry.link_target, where);
        break;
    }
  }

 private:
  std::string path_;
};

TEST(ChooseCaSource, FirstBundleOfTheKnownPlaces) {
  struct Case {
    std::string name;
    std::vector<Entry> tree;
    CaEnvironment env;
    Kind want_kind;
    std::string want_path;  // relative to the root; empty for the default
  };
  const Case cases[] = {
      // The real machine may have every bundle; the root hides them.
      {"nothing there", {}, {}, Kind::kOpenSslDefault, ""},
      {"Debian, Ubuntu, Arch", {File(kDebian)}, {}, Kind::kFile, kDebian},
      {"Fedora, RHEL", {File(kFedora)}, {}, Kind::kFile, kFedora},
      {"RHEL extracted bundle only", {File(kRhel)}, {}, Kind::kFile, kRhel},
      {"openSUSE", {File(kSuse)}, {}, Kind::kFile, kSuse},
      {"Alpine", {File(kAlpine)}, {}, Kind::kFile, kAlpine},
      {"Fedora's link to the extracted bundle",
       {File(kRhel),
        Link(kFedora, "../../ca-trust/extracted/pem/tls-ca-bundle.pem")},
       {},
       Kind::kFile,
       kFedora},
      {"Debian before the others",
       {File(kAlpine), File(kSuse), File(kRhel), File(kFedora), File(kDebian)},
       {},
       Kind::kFile,
       kDebian},
      {"Fedora before openSUSE and Alpine",
       {File(kAlpine), File(kSuse), File(kFedora)},
       {},
       Kind::kFile,
       kFedora},
      {"openSUSE before Alpine",
       {File(kAlpine), File(kSuse)},
       {},
       Kind::kFile,
       kSuse},
      {"a dangling link is skipped",
       {Link(kDebian, "/nowhere/ca.crt"), File(kAlpine)},
       {},
       Kind::kFile,
       kAlpine},
      {"a directory where a bundle should be is skipped",
       {Dir(kAlpine), File("/etc/ssl/certs/0a1b2c3d.0")},
       {},
       Kind::kDirectory,
       "/etc/ssl/certs"},
      {"only the hashed certificate directory",
       {File("/etc/ssl/certs/0a1b2c3d.0")},
       {},
       Kind::kDirectory,
       "/etc/ssl/certs"},
      {"SSL_CERT_FILE wins",
       {File(kDebian)},
       {.ssl_cert_file = "/tmp/ca.pem"},
       Kind::kOpenSslDefault,
       ""},
      {"SSL_CERT_DIR wins",
       {File(kDebian)},
       {.ssl_cert_dir = "/tmp/cas"},
       Kind::kOpenSslDefault,
       ""},
      {"empty variables count as unset",
       {File(kFedora)},
       {.ssl_cert_file = "", .ssl_cert_dir = ""},
       Kind::kFile,
       kFedora},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempRoot root;
    for (const Entry& entry : c.tree) root.Make(entry);
    const CaSource got = ChooseCaSource(root.path(), c.env);
    EXPECT_EQ(got.kind, c.want_kind);
    // A default source has an empty path, not the bare root. For a link the path of the link
    // itself is expected, not that of its target.
    EXPECT_EQ(got.path, c.want_path.empty() ? "" : root.path() + c.want_path);
  }
}

}  // namespace
}  // namespace qv
