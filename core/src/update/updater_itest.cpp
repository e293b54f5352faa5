// The updater against a loopback HTTPS update host with its own CA: manifests at both paths,
// packages made with tar and signed by Debian's minisign, installed into a temporary prefix
// whose program says its version. Every bad input is refused with its class, the installed
// version left as it was, nothing left behind; each signature verdict is held against
// minisign -V on the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/update_lab.hpp"
#include "update/updater.hpp"

namespace tolvarine_core::update {
namespace {

namespace fs = std::filesystem;
using tolvarine_test::UpdateLab;

// ASSERT_* works only in functions that return void, so a refused configuration is recorded with
// EXPECT_TRUE, which prints the error before the value is taken.
Updater make_updater(const UpdaterConfig& config) {
  auto u = Updater::make(config);
  EXPECT_TRUE(u) << u.error();
  return std::move(u).value();
}

// Runs all four pairings of manifest path and signature form. Each gets its own lab, so neither
// the request log nor the installed files carry over from the pairing before.
TEST(Updater, FindsTheReleaseAtEitherPathAndInstallsItInBothSignatureForms) {
  for (const bool fallback : {false, true}) {
    for (const bool legacy : {false, true}) {
      SCOPED_TRACE(std::string(fallback ? "fallback path" : "target path") +
                   (legacy ? ", legacy signature" : ", prehashed signature"));
      UpdateLab lab;
      const auto p = lab.package("0.22.0", {.legacy = legacy});
      lab.publish(UpdateLab::manifest("0.22.0", p), fallback);
      const Updater updater = make_updater(lab.config());

      const auto found = updater.check();
      ASSERT_TRUE(found) << found.error();
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ((*found)->version, "0.22.0");
      // The host's request log is read in order: the target address has to be asked first even
      // when only the fallback serves a manifest.
      const auto asked = lab.host().requested();
      // Stops here when nothing was requested, since asked[0] below has no bounds check.
      ASSERT_GE(asked.size(), 1u);
      EXPECT_EQ(asked[0], "/updates/linux-x86_64/latest.json");
      if (fallback) {
        // at() throws when there was no second request, so an updater that gave up after the first
        // address fails here instead of reading past the end.
        EXPECT_EQ(asked.at(1), "/updates/latest.json");
      }

      const auto program = updater.download_and_install(**found);
      ASSERT_TRUE(program) << program.error();
      // The returned path must lie in the installation itself, not in the temporary folder the
      // package was unpacked into.
      EXPECT_EQ(*program, lab.prefix() / "bin/tolvarine");
      EXPECT_EQ(lab.installed_version(), "0.22.0");
      // A second file, outside bin, shows that the install moves the rest of the package into
      // place and not just the program.
      EXPECT_EQ(tolvarine_test::read_file(lab.prefix() / "share/tolvarine/NOTICE"),
                "notice 0.22.0");
      EXPECT_TRUE(lab.leftovers().empty());
    }
  }
}

// The offers are chosen for the ordering of versions. As text "0.9.0" sorts after "0.21.40", but
// as numbers 9 is less than 21; "+rebuilt" is build metadata, which does not count in precedence;
// and "-rc.1" marks a pre-release, which ranks below the release of the same number.
TEST(Updater, TheRunningVersionOrAnOlderOneIsNothingToDo) {
  for (const char* offered : {"0.21.40", "0.21.39", "0.9.0", "0.21.40+rebuilt", "0.21.40-rc.1"}) {
    SCOPED_TRACE(offered);
    UpdateLab lab;
    lab.publish(UpdateLab::manifest(offered, lab.package(offered)));
    const auto found = make_updater(lab.config()).check();
    // Having nothing to do is a success holding an empty optional, so the Result and the optional
    // are checked separately.
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
  }
}

// Each row prepares a fresh lab, and the same steps then run for all: the check has to find a
// release, the install has to fail with the row's class and words, and the old version has to be
// still there with no leftovers.
TEST(Updater, RefusesBadInputWithItsClassAndLeavesTheInstallationAsItWas) {
  struct Row {
    const char* what;
    // Publishes what the row is about; returns the served package and its signature text when
    // minisign should be asked too.
    std::function<void(UpdateLab&)> prepare;
    const char* detail;
    // The first words of the error, which tell the user what was wrong.
    const char* says;
  };
  // Builds a prepare step: make a package, let `change` alter it or the host, then publish. The
  // change comes before the manifest is made, so an edited address or signature ends up in it. The
  // manifest says 0.22.0 whatever `version` is, which is how the row with package 0.21.30 offers
  // an old release as new.
  const auto with_package = [](const std::string& version, UpdateLab::PackageOptions o,
                               std::function<void(UpdateLab::Package&, UpdateLab&)> change) {
    // Captured by copy, because the returned function runs in the loop below, long after this
    // call's parameters are gone.
    return [=](UpdateLab& lab) {
      auto p = lab.package(version, o);
      change(p, lab);
      lab.publish(UpdateLab::manifest("0.22.0", p));
    };
  };
  const auto as_is = [](UpdateLab::Package&, UpdateLab&) {};
  // The host is keyed by path, so the base address is cut from the front of the package's URL
  // before the new bytes are put there.
  const auto serve = [](UpdateLab& lab, const UpdateLab::Package& p, std::string bytes) {
    lab.host().put(p.url.substr(lab.host().base_url().size()), std::move(bytes));
  };
  const Row rows[] = {
      {"a flipped byte in the package",
       with_package("0.22.0", {},
                    [&](UpdateLab::Package& p, UpdateLab& lab) {
                      std::string bytes = tolvarine_test::read_file(p.file);
                      // One bit changes in the middle and the length stays the same, so only the
                      // signature over the contents can tell. The signature was made before this
                      // edit and is left alone.
                      bytes[bytes.size() / 2] ^= 0x01;
                      tolvarine_test::write_file(p.file, bytes);
                      serve(lab, p, bytes);
                    }),
       "server", "the update's signature is not valid: the package does not match"},
      {"another key",
       [](UpdateLab& lab) {
         // The package is properly signed, but by a key the configuration does not hold. `other`
         // has to outlive the package() call, which receives a pointer to it.
         const tolvarine_test::Minisign other(lab.dir(), "other");
         lab.publish(UpdateLab::manifest("0.22.0", lab.package("0.22.0", {.signer = &other})));
       },
       "server", "the update's signature is not valid: it was made with another key"},
      {"an edited trusted comment",
       with_package("0.22.0", {.comment_version = "0.22.1"},
                    [](UpdateLab::Package& p, UpdateLab&) {
                      // The package is signed with a comment naming 0.22.1, then the text is
                      // edited to name the 0.22.0 that the manifest offers. The version comparison
                      // alone would accept that, so the refusal has to come from the signature
                      // over the comment. 14 is the length of "version:0.22.1": 8 for "version:"
                      // and 6 for the number.
                      const auto at = p.signature_text.find("version:0.22.1");
                      p.signature_text.replace(at, 14, "version:0.22.0");
                    }),
       "server", "the update's signature is not valid: its trusted comment was changed"},
      {"an older signed package offered as new", with_package("0.21.30", {}, as_is), "server",
       "the update's signature is for version 0.21.30, not the version 0.22.0"},
      {"a signature naming no version",
       with_package("0.22.0", {},
                    [](UpdateLab::Package& p, UpdateLab& lab) {
                      // Signs the unchanged package again with the right key, so the signature
                      // itself holds and the missing version is the one thing to refuse.
                      p.signature_text = lab.signer().sign(p.file, "timestamp:1700000000");
                    }),
       "server", "the update's signature names no version"},
      {"a signature that is not base64",
       [](UpdateLab& lab) {
         auto m = UpdateLab::manifest("0.22.0", lab.package("0.22.0"));
         // Overwritten in the finished manifest, since the text has to reach the updater
         // undecodable; '!' is not in the base64 alphabet.
         m["platforms"]["linux-x86_64"]["signature"] = "this is !! not base64";
         lab.publish(m);
       },
       "server", "the update's signature is not valid: it is not base64"},
      {"a signature that is not UTF-8",
       [](UpdateLab& lab) {
         auto p = lab.package("0.22.0");
         // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain '(' and not a continuation
         // byte. The pair goes at the end of the first line, leaving the line structure whole.
         p.signature_text.insert(p.signature_text.find('\n'), "\xc3\x28");
         lab.publish(UpdateLab::manifest("0.22.0", p));
       },
       "server", "the update's signature is not valid: it is not UTF-8 text"},
      {"no entry for this target, at the fallback path",
       [](UpdateLab& lab) {
         // The only platform listed is linux-riscv64. The check still reports the release, and the
         // lack of an entry for this target comes out when installing.
         lab.publish(UpdateLab::manifest("0.22.0", lab.package("0.22.0"), "linux-riscv64"),
                     /*fallback_only=*/true);
       },
       "server", "The update server offers version 0.22.0 for other systems"},
      {"an http:// package address",
       with_package("0.22.0", {},
                    [](UpdateLab::Package& p, UpdateLab&) { p.url.replace(0, 5, "http"); }),
       "internal", "refused to use an address that is not HTTPS: http://127.0.0.1:"},
      {"a package that is not there (404)",
       with_package("0.22.0", {},
                    [](UpdateLab::Package& p, UpdateLab& lab) {
                      // Taken off the host while the manifest goes on pointing at it, so the check
                      // passes and the download gets the 404.
                      lab.host().remove(p.url.substr(lab.host().base_url().size()));
                    }),
       "network", "https://127.0.0.1:"},
      {"a truncated download",
       with_package("0.22.0", {},
                    [](UpdateLab::Package& p, UpdateLab& lab) {
                      // Half of the package arrives. That has to be classed as a network failure,
                      // not as a bad signature from the server.
                      const std::string bytes = tolvarine_test::read_file(p.file);
                      lab.host().put_truncated(p.url.substr(lab.host().base_url().size()), bytes,
                                               bytes.size() / 2);
                    }),
       "network", "https://127.0.0.1:"},
      {"a package without the program", with_package("0.22.0", {.with_program = false}, as_is),
       "internal", "the update package lacks the program bin/tolvarine"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UpdateLab lab;
    row.prepare(lab);
    const Updater updater = make_updater(lab.config());
    const auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    const auto installed = updater.download_and_install(**found);
    ASSERT_FALSE(installed);
    EXPECT_EQ(failure_detail(installed.error()), row.detail) << installed.error();
    EXPECT_TRUE(installed.error().user_message().starts_with(row.says)) << installed.error();
    EXPECT_EQ(lab.installed_version(), tolvarine_test::kRunningVersion);
    EXPECT_TRUE(lab.leftovers().empty());
  }
}

// Each signature the table refuses for its own reasons, as minisign sees the same bytes: the
// damaged ones fail there too, and the replayed old package verifies, which is why the version
// in the trusted comment is checked at all.
TEST(Updater, MinisignAgreesWithTheSignatureVerdicts) {
  UpdateLab lab;
  const auto good = lab.package("0.22.0");
  // The good package has to verify first; otherwise the refusals below could come from a broken
  // setup.
  EXPECT_TRUE(lab.signer().verifies(good.file, good.signature_text));
  std::string flipped = tolvarine_test::read_file(good.file);
  flipped[flipped.size() / 2] ^= 0x01;
  // The damaged copy goes to a file of its own, so the good package stays intact.
  tolvarine_test::write_file(lab.dir() / "flipped", flipped);
  EXPECT_FALSE(lab.signer().verifies(lab.dir() / "flipped", good.signature_text));
  const tolvarine_test::Minisign other(lab.dir(), "other");
  const auto foreign = lab.package("0.22.0", {.signer = &other});
  // Verified with the lab's key although `other` signed it, the same mismatch the updater meets.
  EXPECT_FALSE(lab.signer().verifies(foreign.file, foreign.signature_text));
  auto edited = lab.package("0.22.0", {.comment_version = "0.22.1"});
  // minisign signs the trusted comment together with the package signature, so this edit fails
  // even though the package bytes still match.
  edited.signature_text.replace(edited.signature_text.find("version:0.22.1"), 14, "version:0.22.0");
  EXPECT_FALSE(lab.signer().verifies(edited.file, edited.signature_text));
  const auto old = lab.package("0.21.30");
  EXPECT_TRUE(lab.signer().verifies(old.file, old.signature_text));
}

TEST(Updater, CapsTheDownloadAndNeedsAWritableInstallationFolder) {
  {
    SCOPED_TRACE("a package over the cap");
    UpdateLab lab;
    lab.publish(UpdateLab::manifest("0.22.0", lab.package("0.22.0")));
    auto config = lab.config();
    // 64 bytes is less than any package the lab makes, so the cap is what stops the install; the
    // default is 512 MiB.
    config.max_package_bytes = 64;
    const Updater updater = make_updater(config);
    // The first value() opens the Result, the second the optional inside it.
    const auto installed = updater.download_and_install(updater.check().value().value());
    ASSERT_FALSE(installed);
    EXPECT_EQ(failure_detail(installed.error()), "internal") << installed.error();
    EXPECT_NE(installed.error().user_message().find("larger than the 64 bytes"), std::string::npos)
        << installed.error();
    EXPECT_EQ(lab.installed_version(), tolvarine_test::kRunningVersion);
    EXPECT_TRUE(lab.leftovers().empty());
  }
  {
    SCOPED_TRACE("a read-only installation folder");
    UpdateLab lab;
    lab.publish(UpdateLab::manifest("0.22.0", lab.package("0.22.0")));
    const Updater updater = make_updater(lab.config());
    const auto update = updater.check().value().value();
    // The folder is closed to writing only after the lab is set up and the check is done, so the
    // install is the first step to meet it. Declared after `lab`, it is also destroyed before it.
    const tolvarine_test::ReadOnlyFolder read_only(lab.prefix());
    ASSERT_TRUE(read_only.ok());
    const auto installed = updater.download_and_install(update);
    ASSERT_FALSE(installed);
    // The class is storage, although failure_detail calls a bare PermissionDenied I/O error
    // internal. A change to how this failure is reported must keep the two apart.
    EXPECT_EQ(failure_detail(installed.error()), "storage") << installed.error();
    EXPECT_TRUE(installed.error().user_message().starts_with("could not make a temporary folder"))
        << installed.error();
    EXPECT_EQ(lab.installed_version(), tolvarine_test::kRunningVersion);
    // Nothing was fetched for an install that had nowhere to go.
    for (const auto& path : lab.host().requested()) EXPECT_FALSE(path.starts_with("/pkg/"));
  }
}

// Each row spoils one setting of a configuration that otherwise works, so the error can only be
// about that setting. All of them are refused by make, before any request is sent.
TEST(Updater, IsMadeOnlyFromAnHttpsAddressAKeyAndAVersion) {
  UpdateLab lab;
  struct Row {
    const char* what;
    std::function<void(UpdaterConfig&)> change;
    const char* says;
  } rows[] = {
      {"no update server", [](UpdaterConfig& c) { c.endpoints.clear(); },
       "This build of Tolvarine has no update server set"},
      {"a plain-HTTP server",
       [](UpdaterConfig& c) { c.endpoints = manifest_endpoints("http://127.0.0.1:9"); },
       "refused to use an address that is not HTTPS"},
      {"a key that is not one", [](UpdaterConfig& c) { c.public_key = "AAAA"; },
       "the update signing key of this build is not valid"},
      {"a running version that is not one", [](UpdaterConfig& c) { c.current_version = "0.21"; },
       "\"0.21\" is not a version number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto config = lab.config();
    row.change(config);
    const auto made = Updater::make(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(failure_detail(made.error()), "internal");
    EXPECT_TRUE(made.error().user_message().starts_with(row.says)) << made.error();
  }
  // The trailing slash of the host is dropped, so no "//updates" appears, and "{{target}}" is left
  // in place for the updater to fill in. An empty host gives no addresses, the case that make
  // refuses in the first row.
  EXPECT_EQ(manifest_endpoints("https://u.example/"),
            (std::vector<std::string>{"https://u.example/updates/{{target}}/latest.json",
                                      "https://u.example/updates/latest.json"}));
  EXPECT_TRUE(manifest_endpoints("").empty());
}

TEST(Updater, ACheckThatReachesNoManifestSaysWhy) {
  UpdateLab lab;
  // The first address answers with broken JSON and the fallback has nothing, so both fail, each
  // for a different reason.
  lab.host().put("/updates/linux-x86_64/latest.json", "{not json");
  auto config = lab.config();
  const auto found = make_updater(config).check();
  ASSERT_FALSE(found);
  // A 404 for the manifest counts as a server failure, while a 404 for the package, in the table
  // above, counts as network.
  EXPECT_EQ(failure_detail(found.error()), "server");
  // The last address's failure: nothing at the fallback path.
  EXPECT_NE(found.error().user_message().find("HTTP 404"), std::string::npos) << found.error();

  config.fetch.ca_file.clear();  // the system's anchors do not know the test's CA
  // A valid manifest is served from now on, which leaves the unknown CA as the reason for the
  // failure.
  lab.publish(UpdateLab::manifest("0.22.0", lab.package("0.22.0")));
  const auto untrusted = make_updater(config).check();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().user_message().find("https://127.0.0.1:"), std::string::npos);
}

// Covers both routes into failure_detail: I/O errors go by their kind, update errors carry their
// class with them. A plain message error is neither and comes out as internal.
TEST(UpdateFailures, IoErrorsAreClassedByTheirKind) {
  using error::IoError;
  using error::IoKind;
  struct Row {
    Error error;
    const char* detail;
  } rows[] = {
      {Error::io(IoError::of(IoKind::ConnectionReset, "x")), "network"},
      {Error::io(IoError::of(IoKind::TimedOut, "x")), "network"},
      {Error::io(IoError::of(IoKind::Interrupted, "x")), "network"},
      {Error::io(IoError::of(IoKind::PermissionDenied, "x")), "internal"},
      {Error::io(IoError::of(IoKind::StorageFull, "x")), "storage"},
      {Error::io(IoError::of(IoKind::NotFound, "x")), "storage"},
      {Error::update(ErrorKind::Server, "x"), "server"},
      {Error::update(ErrorKind::Network, "x"), "network"},
      {Error::update(ErrorKind::Storage, "x"), "storage"},
      {Error::update(ErrorKind::Internal, "x"), "internal"},
      {Error::message("x"), "internal"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.user_message());
    EXPECT_EQ(failure_detail(row.error), row.detail);
  }
}

}  // namespace
}  // namespace tolvarine_core::update
