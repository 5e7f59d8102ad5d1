// Prints how long verifying, copying, reading back and publishing a signed content folder of
// 5,000 files / 200 MB takes beside `cp -r` and `sha256sum` of the same tree in the same run,
// and their ratio. Usage: content_bench [work folder]
// (default $TMPDIR or /tmp; pick a folder on the disk the data folder lives on: flush costs
// depend on it). Caches are warm for every figure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs_tree.h"
#include "content_verify/content_files.h"
#include "content_verify/copy.h"
#include "sign.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 5000;
constexpr size_t kFileSize = 200u * 1000 * 1000 / kFiles;  // 40 kB: 200 MB in all

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void die(const std::string& what) {
  std::fprintf(stderr, "content_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) die("write " + path);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

double run_ms(const std::string& command) {
  auto t = Clock::now();
  if (std::system(command.c_str()) != 0) die(command);
  return ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nv;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  std::string work = base + "/nv-content-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) die("mkdtemp in " + base);
  const std::string src = work + "/content";
  const std::string data = work + "/data";
  ::mkdir(src.c_str(), 0755);
  ::mkdir(data.c_str(), 0700);
  ::mkdir((data + "/content").c_str(), 0700);

  std::string bytes(kFileSize, '\0');
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = src + "/d" + std::to_string(i / 100);
    ::mkdir(dir.c_str(), 0755);
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
    write_file(dir + "/f" + std::to_string(i) + ".js", bytes, i % 50 == 0 ? 0755 : 0644);
  }
  const auto key = content_sign::generate_key_pair();
  const auto other = content_sign::generate_key_pair();
  auto t = Clock::now();
  if (auto r = content_sign::sign_folder(src, key, "1.0.0", platform_name(), 0); !r.ok()) die(r.message());
  const double sign_ms = ms_since(t);
  auto keys = load_keys_from_document(
      content_sign::keys_document(key.public_key, other.public_key, "bench", "2026-01-01"));
  if (!keys.ok()) die(keys.message());
  const ContentExpectation expect{platform_name(), std::nullopt};

  t = Clock::now();
  auto verified = verify_content_dir(src, *keys, expect);
  if (!verified.ok()) die(verified.message());
  const double verify_ms = ms_since(t);

  // What the adoption does after its first verification: the second reading, the copy with
  // hashing, the read-back, the flush and the publication. The copy registry lock is not held
  // across it (the target is only registered as being written).
  const std::string temp = data + "/content/.1.0.0.partial-bench";
  const std::string target = data + "/content/1.0.0";
  double copy_ms = 0;
  double publish_ms = 0;
  t = Clock::now();
  {
    auto dir = open_content_dir(src);
    if (!dir.ok()) die(dir.message());
    auto manifest = read_bounded_file(dir->get(), kManifestName, kManifestLimit);
    auto sig = read_bounded_file(dir->get(), kSignatureName, kSignatureLimit);
    if (!manifest.ok() || !sig.ok()) die("read the manifest files");
    auto second = verify_manifest(*manifest, *sig, *keys, expect);
    if (!second.ok()) die(second.message());
    ::mkdir(temp.c_str(), 0700);
    auto c = Clock::now();
    auto copied = copy_verified_content(dir->get(), second->files, temp, *manifest, *sig);
    copy_ms = ms_since(c);
    c = Clock::now();
    auto published = publish_content_copy(copied, temp, target, *second);
    if (!published.ok()) die(published.message());
    publish_ms = ms_since(c);
  }
  const double adopt_ms = verify_ms + ms_since(t);

  t = Clock::now();
  auto check = check_copied_content(target, *keys, expect, verified->manifest_bytes);
  if (!check.ok()) die(check.message());
  const double check_ms = ms_since(t);

  const double cp_ms = run_ms("cp -r '" + src + "' '" + work + "/cp-copy'");
  // A flush of each file alone, on fresh copies of the same files: what the copy's single
  // file-system flush saves over flushing file by file.
  run_ms("cp -r '" + src + "' '" + work + "/cp-flush'");
  t = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = work + "/cp-flush/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".js";
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("fsync " + p);
    ::close(fd);
  }
  const double fsync_ms = ms_since(t);
  const double sha_ms = run_ms("cd '" + src + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null");

  std::printf("content folder: %d files, %.1f MB, in %s\n", kFiles,
              static_cast<double>(kFileSize) * kFiles / 1e6, work.c_str());
  std::printf("sign (list, hash, sign)                  %9.1f ms\n", sign_ms);
  std::printf("first verification (manifest only)       %9.1f ms\n", verify_ms);
  std::printf("copy with hashing, read-back and syncfs  %9.1f ms\n", copy_ms);
  std::printf("publication (rename, chmod, listing)     %9.1f ms\n", publish_ms);
  std::printf("check of the existing copy (reuse path)  %9.1f ms\n", check_ms);
  std::printf("cp -r of the same tree                   %9.1f ms\n", cp_ms);
  std::printf("sha256sum of the same tree               %9.1f ms\n", sha_ms);
  std::printf("cp -r + sha256sum                        %9.1f ms\n", cp_ms + sha_ms);
  std::printf("verify + copy (both verifications, copy, publication)  %9.1f ms = %.2fx cp -r + "
              "sha256sum (goal: at most 1.2x)\n",
              adopt_ms, adopt_ms / (cp_ms + sha_ms));
  std::printf("fsync of each of the %d files alone    %9.1f ms\n", kFiles, fsync_ms);

  if (auto r = remove_tree_forcibly(work); !r.ok()) die("remove " + work + ": " + r.message());
  return 0;
}
