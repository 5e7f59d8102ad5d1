// Tampering with a small signed content folder, made here with a key made here: every change is
// refused with its own text, nothing is published and no descriptor is left open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "content_verify/content_files.h"
#include "signed_fixture.h"

namespace nv {
namespace {

using content_sign::KeyPair;
using test::TempDir;

// Each test gets its own temporary folder with freshly signed content, and the untouched manifest
// and signature bytes are kept in memory. A test changes the folder in one way and hands the
// outcome to expect_refused. The loops build each change from the kept bytes, so one change never
// carries over into the next.
class TamperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_dirs(content_root);
    test::make_signed_content(source, test::small_content(), key);
    manifest = test::read_whole(source + "/content-manifest.json");
    signature = test::read_whole(source + "/content-manifest.json.sig");
  }

  // Runs the whole path on the (changed) source and checks that it was refused with `expected`
  // (a prefix when `prefix` is set), that nothing reached the content folder and that every
  // descriptor was closed.
  void expect_refused(const std::string& what, const std::string& expected, bool prefix = false) {
    // Counted before the run and again while `r` is still alive, so a descriptor held by the
    // result would show up as well as a forgotten one.
    const size_t fds = test::open_fd_count();
    auto r = test::verify_copy_publish(source, keys, content_root);
    EXPECT_EQ(test::open_fd_count(), fds) << what;
    // A failed ASSERT_ leaves only this helper, so the loops that call it go on with their next
    // change.
    ASSERT_FALSE(r.ok()) << what;
    if (prefix) {
      EXPECT_EQ(r.message().substr(0, expected.size()), expected) << what;
    } else {
      EXPECT_EQ(r.message(), expected) << what;
    }
    // Checks both the published folder, named after the version in the manifest, and the partial
    // one beside it: a copy refused halfway must not leave its working folder behind.
    EXPECT_EQ(::access((content_root + "/1.4.0").c_str(), F_OK), -1) << what;
    EXPECT_EQ(::access((content_root + "/.1.4.0.partial-test").c_str(), F_OK), -1) << what;
  }

  // Signs a new manifest with a key that the verifier knows, so a refusal that follows comes from
  // what the manifest says and not from its signature.
  void resign(const std::string& new_manifest) {
    test::sign_manifest_into(source, new_manifest, key);
  }

  // Must stay above the two paths, and the key pairs above `keys`: members are initialised in the
  // order they are declared, and each of these is built from earlier ones.
  TempDir tmp;
  std::string source = tmp / "bundle/content";
  std::string content_root = tmp / "data/content";
  KeyPair key = content_sign::generate_key_pair();
  KeyPair other = content_sign::generate_key_pair();
  // Both keys are known to the verifier, but the content is signed with `key` alone.
  std::vector<BuiltinKey> keys = test::keys_of(key, other);
  std::string manifest;
  std::string signature;
};

// The control case: it shows that the fixture passes when nothing is changed, so the refusals in
// the other tests are caused by their changes.
TEST_F(TamperTest, UntouchedContentIsCopiedAndPublished) {
  auto r = test::verify_copy_publish(source, keys, content_root);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(test::read_whole(content_root + "/1.4.0/host/main.mjs"), "console.log('host');\n");
}

// A file added to the folder without being listed is never copied: the copy holds what was signed.
TEST_F(TamperTest, UnlistedFileIsLeftBehind) {
  test::write_file(source + "/host/injected.mjs", "evil()");
  auto r = test::verify_copy_publish(source, keys, content_root);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(::access((content_root + "/1.4.0/host/injected.mjs").c_str(), F_OK), -1);
  // Without this check the test would also pass if the host folder had not been copied.
  EXPECT_EQ(::access((content_root + "/1.4.0/host/main.mjs").c_str(), F_OK), 0);
}

// One text is expected for each byte, even where the flip breaks the JSON. That holds only while
// the signature is checked before a parse error of the manifest can be reported.
TEST_F(TamperTest, EverySingleByteChangeOfTheManifest) {
  const std::string path = source + "/content-manifest.json";
  for (size_t i = 0; i < manifest.size(); ++i) {
    std::string changed = manifest;
    // Flipping the lowest bit always gives a different byte, such as '{' (0x7b) becoming 'z'
    // (0x7a), and keeps the length.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    test::write_file(path, changed);
    expect_refused("manifest byte " + std::to_string(i),
                   "the signature does not match the manifest");
  }
}

// Unlike the manifest, the signature file has to be read before it can be checked, so the expected
// text depends on the field in which the changed byte lies.
TEST_F(TamperTest, EverySingleByteChangeOfTheSignatureFile) {
  const std::string path = source + "/content-manifest.json.sig";
  // Where each field's value lies in the signature file as the signer wrote it.
  auto value_span = [&](const std::string& key_name) {
    const size_t k = signature.find("\"" + key_name + "\": ");
    // Skips the two quotes, the colon and the blank around the name: "format" has 6 letters, so
    // its value starts 10 bytes after the opening quote. The name must be present in the file.
    size_t start = k + key_name.size() + 4;
    // A quoted value starts after its quote and ends before the closing one. The quotes stay
    // outside the span, so a flipped quote counts as structure.
    if (signature[start] == '"') ++start;
    size_t end = start;
    while (end < signature.size() && signature[end] != '"' && signature[end] != ',' &&
           signature[end] != '\n') {
      ++end;
    }
    return std::pair<size_t, size_t>(start, end);
  };
  const auto format = value_span("format");
  const auto algorithm = value_span("algorithm");
  const auto key_id = value_span("keyId");
  const auto sig = value_span("signature");
  auto inside = [](size_t i, std::pair<size_t, size_t> span) {
    // Spans are half open: the first byte belongs to the value, the one at `second` does not.
    return i >= span.first && i < span.second;
  };
  for (size_t i = 0; i < signature.size(); ++i) {
    std::string changed = signature;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    test::write_file(path, changed);
    const std::string what = "signature byte " + std::to_string(i);
    // Cuts the value out of the changed text with the spans of the original. This works because a
    // flip never moves the bytes behind it.
    auto text_of = [&](std::pair<size_t, size_t> span) {
      return changed.substr(span.first, span.second - span.first);
    };
    if (inside(i, format)) {
      expect_refused(what, "format " + text_of(format) + " is not supported by this verifier");
    } else if (inside(i, algorithm)) {
      expect_refused(what,
                     "the signature file is malformed: algorithm \"" + text_of(algorithm) + "\"");
    } else if (inside(i, key_id)) {
      expect_refused(what, "signed with an unknown key \"" + text_of(key_id) + "\"");
    } else if (inside(i, sig)) {
      // A flipped character may or may not remain in the base64 alphabet: 'B' becomes 'C' and
      // decodes to a wrong signature, while 'A' becomes '@' and does not decode.
      const bool decodes = base64_decode(text_of(sig)).has_value();
      expect_refused(what, decodes ? "the signature does not match the manifest"
                                   : "the signature file is malformed: signature is not base64");
    } else {
      // Structure, key names and blanks: the reader's own text behind the fixed start.
      expect_refused(what, "the signature file is malformed: ", /*prefix=*/true);
    }
  }
}

TEST_F(TamperTest, ChangedFilesAndFolderTable) {
  struct Row {
    std::string what;
    // Returns nothing because the ASSERT_ macros need a void function. A failed one ends the
    // lambda, and the row is still checked afterwards.
    std::function<void(const std::string& source)> change;
    // Left empty when the text contains a key id that is known only after the change; the loop
    // then builds it.
    std::string expected;
  };
  auto util_of = [](const std::string& source) { return source + "/host/lib/util.mjs"; };
  const std::vector<Row> rows = {
      {"renamed file",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         // The new name is not listed and would be ignored by itself; the refusal comes from the
         // listed name that can no longer be opened.
         ASSERT_EQ(::rename(util.c_str(), (source + "/host/lib/util2.mjs").c_str()), 0);
       },
       "open host/lib/util.mjs: No such file or directory (os error 2)"},
      {"removed file",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         ASSERT_EQ(::unlink(util.c_str()), 0);
       },
       "open host/lib/util.mjs: No such file or directory (os error 2)"},
      {"truncated file",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         // The expected text names the size and not the hash, so the length has to be compared
         // first.
         ASSERT_EQ(::truncate(util.c_str(), 1000), 0);
       },
       "\"host/lib/util.mjs\" is 1000 bytes, the manifest says 300000"},
      {"extended file",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         test::write_file(util, std::string(300001, 'u'));
       },
       "\"host/lib/util.mjs\" is 300001 bytes, the manifest says 300000"},
      {"same size, one byte changed",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         // 299,999 + 1 bytes keep the listed size of 300,000, which leaves the hash as the only
         // check that can notice the change.
         test::write_file(util, std::string(299999, 'u') + "v");
       },
       "\"host/lib/util.mjs\" does not match its hash"},
      {"file swapped for a link to an identical file",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         // The target has the listed size and the listed bytes, so neither size nor hash would
         // object: the link itself must be the reason.
         test::write_file(tmp / "same.mjs", std::string(300000, 'u'));
         ASSERT_EQ(::unlink(util.c_str()), 0);
         ASSERT_EQ(::symlink((tmp / "same.mjs").c_str(), util.c_str()), 0);
       },
       "\"host/lib/util.mjs\" goes through a symlink"},
      {"folder swapped for a link",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         // Here the link is a folder in the middle of the path and util.mjs is still a regular
         // file. Looking only at the last component would miss it.
         ASSERT_EQ(::rename((source + "/host/lib").c_str(), (tmp / "lib").c_str()), 0);
         ASSERT_EQ(::symlink((tmp / "lib").c_str(), (source + "/host/lib").c_str()), 0);
       },
       "\"host/lib/util.mjs\" goes through a symlink"},
      {"file listed in the manifest after signing",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         std::string m = manifest;
         // Adds an entry at the head of the list and leaves the signature file as it was, so the
         // old signature now stands beside other bytes.
         m.insert(m.find("[") + 1, "\n    {\"path\": \"extra\", \"size\": 0, \"sha256\": \"" +
                                       std::string(64, '0') + "\", \"executable\": false},");
         test::write_file(source + "/content-manifest.json", m);
       },
       "the signature does not match the manifest"},
      {"manifest signed by an unknown key",
       [&](const std::string& source) {
         const std::string util = util_of(source);
         // The signature is made properly over the manifest, but its key pair is created here and
         // never added to `keys`.
         test::sign_manifest_into(source, manifest, content_sign::generate_key_pair());
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir fresh;
    // Redirects the fixture's own member, because expect_refused reads it. Each row starts from
    // new content, so an earlier rename or link cannot affect it, while content_root is shared as
    // nothing may arrive there.
    source = fresh / "content";
    test::make_signed_content(source, test::small_content(), key);
    row.change(source);
    if (row.expected.empty()) {
      const std::string sig = test::read_whole(source + "/content-manifest.json.sig");
      // The searched text is 10 characters long, so `at` is the first character of the id, of
      // which 16 are taken.
      const size_t at = sig.find("\"keyId\": \"") + 10;
      expect_refused(row.what, "signed with an unknown key \"" + sig.substr(at, 16) + "\"");
    } else {
      expect_refused(row.what, row.expected);
    }
  }
}

TEST_F(TamperTest, SignedManifestsWithUnsafePaths) {
  auto listed = [](std::vector<content_sign::ListedFile> files) {
    return content_sign::manifest_text("1.4.0", "linux-x64", 0, files);
  };
  // 64 hex digits, the length of a SHA-256, so the entries are well formed and the path is the
  // only thing to object to.
  const std::string h(64, 'a');
  struct Row {
    std::string manifest;
    std::string expected;
  };
  // The third row lists two names that differ only in case: they count as the same path, and the
  // later one is named in the text.
  const std::vector<Row> rows = {
      {listed({{"host/../../escape", 1, h, false}}),
       "listed path \"host/../../escape\" has a . or .. component"},
      {listed({{"/tmp/evil", 1, h, false}}), "listed path \"/tmp/evil\" is absolute"},
      {listed({{"host/Main.mjs", 1, h, false}, {"host/main.mjs", 1, h, false}}),
       "\"host/main.mjs\" is listed twice"},
      {listed({{"content-manifest.json.sig", 1, h, false}}),
       "listed path \"content-manifest.json.sig\" is the manifest or its signature"},
  };
  for (const Row& row : rows) {
    resign(row.manifest);
    expect_refused(row.manifest, row.expected);
  }
}

// A file that turns into a link between verification and copy is caught by the copy itself.
TEST_F(TamperTest, LinkSwappedInAfterVerification) {
  // Verification has to succeed before the swap, otherwise the copy would not be what is tested.
  auto verified = verify_content_dir(source, keys, test::linux_expectation());
  ASSERT_TRUE(verified.ok());
  const std::string main = source + "/host/main.mjs";
  // The same bytes as the signed file, so a copy that followed the link would still find the right
  // hash.
  test::write_file(tmp / "evil", "console.log('host');\n");
  ASSERT_EQ(::unlink(main.c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "evil").c_str(), main.c_str()), 0);
  // `src` owns the folder's descriptor and must outlive the copy, which only borrows it through
  // get().
  auto src = open_content_dir(source);
  ASSERT_TRUE(src.ok());
  const std::string dest = tmp / "dest";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  auto r = copy_verified_content(src->get(), verified->manifest.files, dest,
                                 verified->manifest_bytes, signature);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "\"host/main.mjs\" goes through a symlink");
}

}  // namespace
}  // namespace nv
