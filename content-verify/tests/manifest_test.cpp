// The signature file and manifest checks: authentication before parsing, the signature file's
// fields, listed paths, digests, platform and shell version, and the bounded, link-refusing reads.
#include "content_verify/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "content_verify/content_files.h"
#include "signed_fixture.h"

namespace nv {
namespace {

using content_sign::KeyPair;
using content_sign::ListedFile;
using test::TempDir;

// Well-formed digest text for entries with no file behind them: 64 characters 'a' decode to 32
// bytes of 0xaa, and the tests here look only at its form and decoding.
const std::string kHashA(64, 'a');

// The defaults pass linux_expectation(): the platform is the one these tests expect
// platform_name() to return, and since that expectation names no shell version, min_shell 3 is not
// compared with anything.
std::string manifest_with(const std::vector<ListedFile>& files,
                          const std::string& version = "1.0.0",
                          const std::string& platform = "linux-x64", uint64_t min_shell = 3) {
  return content_sign::manifest_text(version, platform, min_shell, files);
}

// GoogleTest builds a new fixture object for each test, so the key pairs are generated anew each
// time and no signature or key id can be written down as a constant; expected texts are put
// together from current and next.
class ManifestTest : public ::testing::Test {
 protected:
  KeyPair current = content_sign::generate_key_pair();
  KeyPair next = content_sign::generate_key_pair();
  // Has to stay below current and next: members are initialized in order of declaration, and this
  // one reads both.
  std::vector<BuiltinKey> keys = test::keys_of(current, next);

  Result<VerifiedManifest, VerifyError> check(
      const std::string& manifest, const std::string& sig,
      ContentExpectation expect = test::linux_expectation()) {
    return verify_manifest(manifest, sig, keys, expect);
  }
  // Signs exactly the bytes it then checks, with a key that is in the list, so a refusal has to
  // come from the manifest's contents and not from the signature.
  Result<VerifiedManifest, VerifyError> check_signed(const std::string& manifest) {
    return check(manifest, content_sign::signature_file_text(manifest, current));
  }
  // Builds the signature file by plain joining, so that a row can break one field at a time.
  // format goes in without quotes, to allow numbers such as 2 or -1. The other values are quoted
  // but not escaped, so a backslash in them reaches the reader as a JSON escape. extra lands just
  // before the closing brace and must start with its own comma.
  std::string sig_with(const std::string& format, const std::string& algorithm,
                       const std::string& key_id, const std::string& signature,
                       const std::string& extra = "") {
    return "{\"format\": " + format + ", \"algorithm\": \"" + algorithm + "\", \"keyId\": \"" +
           key_id + "\", \"signature\": \"" + signature + "\"" + extra + "}";
  }
  // The signature is 64 bytes, which base64 turns into 88 characters ending in "==". The table
  // below relies on that when it cuts off the last two characters.
  std::string good_signature_b64(const std::string& manifest) {
    return base64_encode(content_sign::sign_detached(manifest, current));
  }
};

TEST_F(ManifestTest, SignedManifestVerifiesWithEveryField) {
  // Version and minimum shell differ from manifest_with's defaults, and the two entries differ in
  // size, digest and executable flag, so a field that is dropped or taken from the wrong entry
  // shows up. A size of 0 is a valid entry.
  const std::string m = manifest_with(
      {{"norvanta-keeper", 5, kHashA, true}, {"host/main.mjs", 0, std::string(64, '0'), false}},
      "1.2.3-beta.1", "linux-x64", 7);
  auto v = check_signed(m);
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v->app_version, "1.2.3-beta.1");
  EXPECT_EQ(v->platform, "linux-x64");
  EXPECT_EQ(v->key_id, current.key_id());
  EXPECT_EQ(v->min_shell_version, 7u);
  ASSERT_EQ(v->files.size(), 2u);
  EXPECT_EQ(v->files[0].path, "norvanta-keeper");
  EXPECT_EQ(v->files[0].size, 5u);
  EXPECT_TRUE(v->files[0].executable);
  // The first two digits, "aa", make the first byte.
  EXPECT_EQ(v->files[0].sha256[0], 0xaa);
  EXPECT_FALSE(v->files[1].executable);
}

TEST_F(ManifestTest, ContentSignedWithTheNextKeyVerifiesToo) {
  const std::string m = manifest_with({});
  // Both listed keys are accepted equally, and the result names the one that made the signature,
  // not the first in the list.
  auto v = check(m, content_sign::signature_file_text(m, next));
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v->key_id, next.key_id());
}

TEST_F(ManifestTest, AlteredManifestFailsOnTheSignatureBeforeAnyParsing) {
  const std::string m = manifest_with({});
  const std::string sig = content_sign::signature_file_text(m, current);
  // One blank more, and a manifest that is no JSON at all: both only the signature's business.
  for (const std::string& altered : {m + " ", std::string("not json") + m, std::string("")}) {
    auto v = check(altered, sig);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, VerifyError::Kind::BadSignature);
    EXPECT_EQ(v.message(), "the signature does not match the manifest");
  }
  // Signed but not JSON: now the manifest reader speaks.
  auto v = check_signed("not json");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, VerifyError::Kind::ManifestMalformed);
  // rfind with position 0 can match only at the start, so this is a test for the prefix. What
  // follows is the JSON reader's own wording and is left open.
  EXPECT_EQ(v.message().rfind("the manifest is malformed: ", 0), 0u) << v.message();
}

TEST_F(ManifestTest, SignatureFileTable) {
  const std::string m = manifest_with({});
  const std::string good = good_signature_b64(m);
  const std::string id = current.key_id();
  std::string upper_id = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 63 bytes still encode to valid base64, 84 characters without padding, so this row gets past
  // decoding and reaches the length check.
  const std::vector<unsigned char> short_sig(63, 7);
  struct Row {
    std::string sig;
    std::string expected;  // empty: accepted
  };
  // Messages are compared whole. An unknown field is ignored, but a repeated known one is refused.
  // Algorithm names and key ids are case-sensitive. In "ab\\ncd" the reader turns the escape into
  // a real newline, and the message escapes it again, so a hostile key id cannot break the line.
  // Cutting the padding off a good signature makes it invalid base64. The last row has all four
  // values in order, yet an array is not taken in place of an object.
  const std::vector<Row> rows = {
      {sig_with("1", "ed25519", id, good, ", \"comment\": \"made by hand\""), ""},
      {sig_with("1", "Ed25519", id, good),
       "the signature file is malformed: algorithm \"Ed25519\""},
      {sig_with("1", "ed25519", id, base64_encode(short_sig)),
       "the signature file is malformed: signature is 63 bytes, not 64"},
      {sig_with("1", "ed25519", upper_id, good), "signed with an unknown key \"" + upper_id + "\""},
      {sig_with("1", "ed25519", "ab\\ncd", good), "signed with an unknown key \"ab\\ncd\""},
      {sig_with("1", "ed25519", id, "not*base64"),
       "the signature file is malformed: signature is not base64"},
      {sig_with("1", "ed25519", id, good.substr(0, good.size() - 2)),
       "the signature file is malformed: signature is not base64"},
      {sig_with("2", "ed25519", id, good), "format 2 is not supported by this verifier"},
      {"{\"format\": 1, \"algorithm\": \"ed25519\", \"signature\": \"" + good + "\"}",
       "the signature file is malformed: missing field `keyId`"},
      {sig_with("1", "ed25519", id, good, ", \"keyId\": \"" + id + "\""),
       "the signature file is malformed: duplicate field `keyId`"},
      {sig_with("-1", "ed25519", id, good),
       "the signature file is malformed: invalid value: integer `-1`, expected u64"},
      {"[1, \"ed25519\", \"" + id + "\", \"" + good + "\"]",
       "the signature file is malformed: invalid type: sequence, expected struct SignatureFile"},
  };
  for (const Row& row : rows) {
    auto v = check(m, row.sig);
    if (row.expected.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so message() is not
      // called on an accepted result.
      EXPECT_TRUE(v.ok()) << row.sig << ": " << v.message();
    } else {
      // ASSERT leaves the whole test at the first wrongly accepted row; the next line needs a
      // result that holds an error.
      ASSERT_FALSE(v.ok()) << row.sig;
      EXPECT_EQ(v.message(), row.expected) << row.sig;
    }
  }
  // A JSON error inside the signature file is reported as the reader wrote it.
  auto v = check(m, "{");
  ASSERT_FALSE(v.ok());
  // Only the kind is checked, as the text comes from the JSON reader.
  EXPECT_EQ(v.error().kind, VerifyError::Kind::SignatureFileMalformed);
}

TEST_F(ManifestTest, ManifestFieldTable) {
  // The lowercase name matters: a later row adds "A.TXT" beside it to show that names differing
  // only in case count as one.
  const ListedFile ok_file{"a.txt", 1, kHashA, false};
  struct Row {
    std::string manifest;
    std::string expected;
    // Rows that give only two values get this expectation, which leaves the shell version
    // unchecked.
    ContentExpectation expect = test::linux_expectation();
  };
  // The format is judged before other fields are missed: {"format": 2} reports the format, not the
  // absent appVersion. For the shell, a manifest needing 5 is refused by 4, accepted by 5, and
  // accepted when no shell version is given. The file-inside-a-file check ignores case and listing
  // order: "lib" comes before "LIB/x.js", while "a/B" comes after "a/b/c", and both are refused.
  // The manifest's name is reserved only at the top level, so under "sub/" it is accepted.
  std::vector<Row> rows = {
      {"{\"format\": 2}", "format 2 is not supported by this verifier"},
      {"{\"format\": 1.0}",
       "the manifest is malformed: invalid type: floating point `1.0`, expected u64"},
      {"{\"appVersion\": \"1.0.0\"}", "the manifest is malformed: missing field `format`"},
      {"{\"format\": 1, \"format\": 1}", ""},  // filled in below: the reader's duplicate text
      {manifest_with({ok_file}, "1.0.0", "linux-arm64"),
       "the content is for linux-arm64, this is linux-x64"},
      {manifest_with({ok_file}, "1.0", "linux-x64"), "\"1.0\" is not a version"},
      {manifest_with({ok_file}, "1.0.0", "linux-x64", 5),
       "the content needs shell 5, this is shell 4", ContentExpectation{"linux-x64", 4}},
      {manifest_with({ok_file}, "1.0.0", "linux-x64", 5), "", ContentExpectation{"linux-x64", 5}},
      {manifest_with({ok_file}, "1.0.0", "linux-x64", 5), "",
       ContentExpectation{"linux-x64", std::nullopt}},
      {manifest_with({{"a.txt", 1, std::string(64, 'A'), false}}),
       "the manifest is malformed: sha256 of \"a.txt\" is not 64 lowercase hex characters"},
      {manifest_with({{"a.txt", 1, std::string(63, 'a'), false}}),
       "the manifest is malformed: sha256 of \"a.txt\" is not 64 lowercase hex characters"},
      {manifest_with({{"a.txt", 1, std::string(64, 'g'), false}}),
       "the manifest is malformed: sha256 of \"a.txt\" is not 64 lowercase hex characters"},
      {manifest_with({ok_file, {"A.TXT", 1, kHashA, false}}), "\"A.TXT\" is listed twice"},
      {manifest_with({{"lib", 1, kHashA, false}, {"LIB/x.js", 1, kHashA, false}}),
       "listed path \"LIB/x.js\" is inside another listed file"},
      {manifest_with({{"a/b/c", 1, kHashA, false}, {"a/B", 1, kHashA, false}}),
       "listed path \"a/b/c\" is inside another listed file"},
      {manifest_with({{"../escape", 1, kHashA, false}}),
       "listed path \"../escape\" has a . or .. component"},
      {manifest_with({{"/etc/passwd", 1, kHashA, false}}),
       "listed path \"/etc/passwd\" is absolute"},
      {manifest_with({{"sub/content-manifest.json", 1, kHashA, false}}), ""},
  };
  // Must run before the loop, where an empty text means accepted. The index counts from zero, so a
  // row inserted above the duplicate-format row has to move it too.
  rows[3].expected = "the manifest is malformed: duplicate field `format`";
  for (const Row& row : rows) {
    auto v =
        check(row.manifest, content_sign::signature_file_text(row.manifest, current), row.expect);
    if (row.expected.empty()) {
      EXPECT_TRUE(v.ok()) << row.manifest << ": " << v.message();
    } else {
      ASSERT_FALSE(v.ok()) << row.manifest;
      // Only the start is compared, which leaves room for text the reader may add after the
      // expected words.
      EXPECT_EQ(v.message().substr(0, row.expected.size()), row.expected) << row.manifest;
    }
  }
}

TEST(ListedPath, ProblemTable) {
  struct Row {
    std::string path;
    std::string problem;  // empty: accepted
  };
  // Control characters include DEL (0x7f) as well as those below the space, while the non-ASCII
  // UTF-8 bytes of the last row are accepted. "a//.." has two faults and must report the empty
  // component, the one further left. Only components that are exactly "." or ".." are refused, so
  // "..." and ".hidden" pass.
  const std::vector<Row> rows = {
      {"", "is empty"},
      {"/abs", "is absolute"},
      {"a\\b", "contains a backslash"},
      {"a\tb", "contains a control character"},
      {std::string("a\x7f"), "contains a control character"},
      {"a/./b", "has a . or .. component"},
      {"..", "has a . or .. component"},
      {"a/..", "has a . or .. component"},
      {"a//b", "has an empty component"},
      {"a/", "has an empty component"},
      {"a//..", "has an empty component"},
      {"content-manifest.json", "is the manifest or its signature"},
      {"content-manifest.json.sig", "is the manifest or its signature"},
      {"x/content-manifest.json", ""},
      {"...", ""},
      {".hidden/ok", ""},
      {"Ünïcode/名前.txt", ""},
  };
  for (const Row& row : rows) {
    auto r = check_listed_path(row.path);
    if (row.problem.empty()) {
      EXPECT_TRUE(r.ok()) << row.path << ": " << r.message();
    } else {
      ASSERT_FALSE(r.ok()) << row.path;
      EXPECT_EQ(r.error().kind, VerifyError::Kind::BadPath);
      // detail holds the bare problem; message() adds the quoted path around it, as the check
      // after the loop shows.
      EXPECT_EQ(r.error().detail, row.problem) << row.path;
    }
  }
  // The newline in the path must come out as a backslash and an n, keeping the message on one
  // line.
  auto r = check_listed_path("a\nb");
  EXPECT_EQ(r.message(), "listed path \"a\\nb\" contains a control character");
}

TEST(Sha256Hex, DecodesHighHalfFirst) {
  // "0f" tells the digit orders apart: the wrong one would give 0xf0. The remaining 62 digits are
  // 31 bytes of 0x11, which would look the same either way, and index 31 shows that the last byte
  // is filled.
  auto d = parse_sha256_hex("x", "0f" + std::string(62, '1'));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)[0], 0x0f);
  EXPECT_EQ((*d)[31], 0x11);
}

// Adds a private folder to the keys and helpers of ManifestTest, so each test that touches the
// disk starts from an empty one.
class ContentFilesTest : public ManifestTest {
 protected:
  TempDir tmp;
};

TEST_F(ContentFilesTest, ManifestAndSignatureLimits) {
  const std::string dir = tmp.path();
  struct Row {
    std::string name;
    uint64_t limit;
    size_t size;
    bool ok;
  };
  // Limits are inclusive: a file of exactly the limit is read whole, and one byte more is refused.
  // The contents are no JSON, which does not matter because read_bounded_file looks at size alone.
  const std::vector<Row> rows = {
      {"content-manifest.json", kManifestLimit, kManifestLimit, true},
      {"content-manifest.json", kManifestLimit, kManifestLimit + 1, false},
      {"content-manifest.json.sig", kSignatureLimit, kSignatureLimit, true},
      {"content-manifest.json.sig", kSignatureLimit, kSignatureLimit + 1, false},
  };
  for (const Row& row : rows) {
    // Rows reuse the same names; write_file removes the earlier file first, so each round sees
    // only its own size.
    test::write_file(dir + "/" + row.name, std::string(row.size, 'x'));
    auto fd = open_content_dir(dir);
    ASSERT_TRUE(fd.ok());
    // Uses the descriptor that fd still owns, so fd has to outlive this call.
    auto r = read_bounded_file(fd->get(), row.name, row.limit);
    if (row.ok) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->size(), row.size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), row.name + " is too large");
    }
  }
}

TEST_F(ContentFilesTest, SignatureFileThatIsMissingALinkOrAFifo) {
  const std::string dir = tmp.path();
  const std::string m = manifest_with({});
  test::write_file(dir + "/content-manifest.json", m);
  // The manifest is present and well formed, so the missing signature is the only thing to report.
  auto v = verify_content_dir(dir, keys, test::linux_expectation());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.message(), "content-manifest.json.sig is missing");

  // A link to a perfectly valid signature is refused all the same.
  test::write_file(tmp / "elsewhere.sig", content_sign::signature_file_text(m, current));
  ASSERT_EQ(
      ::symlink((tmp / "elsewhere.sig").c_str(), (dir + "/content-manifest.json.sig").c_str()), 0);
  v = verify_content_dir(dir, keys, test::linux_expectation());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.message(), "content-manifest.json.sig is a symlink");

  // A FIFO under the manifest's name must not block the check.
  ::unlink((dir + "/content-manifest.json").c_str());
  // mkfifo fails if the name exists, hence the unlink just before. Nothing opens the other end, so
  // a plain blocking open for reading would hang the test here. The signature is still a symlink
  // at this point, and the expected message names the manifest, so the manifest is looked at
  // first.
  ASSERT_EQ(::mkfifo((dir + "/content-manifest.json").c_str(), 0600), 0);
  v = verify_content_dir(dir, keys, test::linux_expectation());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.message(), "content-manifest.json is not a regular file");

  v = verify_content_dir(tmp / "nowhere", keys, test::linux_expectation());
  ASSERT_FALSE(v.ok());
  // The slash operator binds tighter than plus, so the full path is built before it is joined to
  // the text.
  EXPECT_EQ(v.message(), "open " + tmp / "nowhere" + ": No such file or directory (os error 2)");
}

TEST_F(ContentFilesTest, OpenNoFollowClassifiesEachComponent) {
  const std::string dir = tmp.path();
  test::write_files(dir, {{"a/b/file", "x", false}, {"plain", "y", false}});
  // Link targets are relative to the folder holding the link, so link/b/file and a/filelink both
  // lead to the real a/b/file. They are refused although the target exists and lies inside the
  // root.
  ASSERT_EQ(::symlink("a", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("b/file", (dir + "/a/filelink").c_str()), 0);
  auto root = open_content_dir(dir);
  ASSERT_TRUE(root.ok());
  struct Row {
    std::string path;
    std::string expected;  // empty: opens
  };
  // A link is caught both as a folder on the way and as the last component. A file used as a
  // folder ("plain/x") and a folder used as a file ("a/b") give the same message. The last row
  // needs its explicit length of 3: built from the literal alone, the string would end at the NUL
  // and be just "a".
  const std::vector<Row> rows = {
      {"a/b/file", ""},
      {"link/b/file", "\"link/b/file\" goes through a symlink"},
      {"a/filelink", "\"a/filelink\" goes through a symlink"},
      {"plain/x", "\"plain/x\" is not a regular file"},
      {"a/b", "\"a/b\" is not a regular file"},
      {"a/none", "open a/none: No such file or directory (os error 2)"},
      {std::string("a\0b", 3), "listed path \"a\\0b\" contains a NUL byte"},
  };
  // Counted after root is opened, so root is in both counts. Each opened file closes at the end of
  // its round, so an equal count afterwards means that the refused paths, too, left no folder
  // descriptor open along the way.
  const size_t fds = test::open_fd_count();
  for (const Row& row : rows) {
    auto fd = open_no_follow(root->get(), row.path);
    if (row.expected.empty()) {
      EXPECT_TRUE(fd.ok()) << row.path << ": " << fd.message();
    } else {
      ASSERT_FALSE(fd.ok()) << row.path;
      EXPECT_EQ(fd.message(), row.expected);
    }
  }
  EXPECT_EQ(test::open_fd_count(), fds);
  // Every descriptor made here is close-on-exec.
  auto fd = open_no_follow(root->get(), "a/b/file");
  ASSERT_TRUE(fd.ok());
  // Without this flag the descriptor would be inherited by programs started later.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace nv
