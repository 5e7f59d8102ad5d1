// Prints how long verifying, copying, reading back and publishing a signed content folder of
// 5,000 files / 200 MB takes beside `cp -r` and `sha256sum` of the same tree, and their ratio
// as the median of 5 runs. Usage: content_bench [work folder]
// (default $TMPDIR or /tmp; pick a folder on the disk the data folder lives on: flush costs
// depend on it). Caches are warm for every figure, and the file system is flushed before each
// timed copy, so that the copy's own flush carries only what the copy wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    die("write " + path);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

// Everything written so far reaches the disk, so that no timed flush carries it.
void flush_file_system(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) die("syncfs " + folder);
  ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
  if (auto r = content_sign::sign_folder(src, key, "1.0.0", platform_name(), 0); !r.ok())
    die(r.message());
  const double sign_ms = ms_since(t);
  auto keys = load_keys_from_document(
      content_sign::keys_document(key.public_key, other.public_key, "bench", "2026-01-01"));
  if (!keys.ok()) die(keys.message());
  const ContentExpectation expect{platform_name(), std::nullopt};

  constexpr int kRuns = 5;
  struct Run {
    double verify_ms, copy_ms, publish_ms, writing_ms, adopt_ms, cp_ms, sha_ms;
  };
  std::vector<Run> runs;
  std::vector<uint8_t> manifest_bytes;
  for (int run = 0; run < kRuns; ++run) {
    const std::string n = std::to_string(run);
    flush_file_system(work);
    Run r{};
    t = Clock::now();
    auto verified = verify_content_dir(src, *keys, expect);
    if (!verified.ok()) die(verified.message());
    r.verify_ms = ms_since(t);
    if (run == 0)
      manifest_bytes.assign(verified->manifest_bytes.begin(), verified->manifest_bytes.end());

    // What the adoption does after its first verification, while the target is registered as
    // being written: the second reading, the copy with hashing, the read-back, the flush and the
    // publication.
    const std::string temp = data + "/content/.1.0." + n + ".partial-bench";
    const std::string target = data + "/content/1.0." + n;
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
      r.copy_ms = ms_since(c);
      c = Clock::now();
      auto published = publish_content_copy(copied, temp, target, *second);
      if (!published.ok()) die(published.message());
      r.publish_ms = ms_since(c);
    }
    r.writing_ms = ms_since(t);
    r.adopt_ms = r.verify_ms + r.writing_ms;

    flush_file_system(work);
    r.cp_ms = run_ms("cp -r '" + src + "' '" + work + "/cp-copy-" + n + "'");
    r.sha_ms =
        run_ms("cd '" + src + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null");
    runs.push_back(r);
  }

  t = Clock::now();
  auto check = check_copied_content(data + "/content/1.0.0", *keys, expect,
                                    std::string(manifest_bytes.begin(), manifest_bytes.end()));
  if (!check.ok()) die(check.message());
  const double check_ms = ms_since(t);

  // A flush of each file alone, on fresh copies of the same files: what the copy's single
  // file-system flush saves over flushing file by file.
  run_ms("cp -r '" + src + "' '" + work + "/cp-flush'");
  flush_file_system(work);
  t = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string p =
        work + "/cp-flush/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".js";
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("fsync " + p);
    ::close(fd);
  }
  const double fsync_ms = ms_since(t);

  auto med = [&](double Run::*field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(r.*field);
    return median(v);
  };
  std::vector<double> ratios;
  for (const Run& r : runs) ratios.push_back(r.adopt_ms / (r.cp_ms + r.sha_ms));

  std::printf("content folder: %d files, %.1f MB, in %s; medians of %d runs\n", kFiles,
              static_cast<double>(kFileSize) * kFiles / 1e6, work.c_str(), kRuns);
  std::printf("sign (list, hash, sign)                  %9.1f ms\n", sign_ms);
  std::printf("first verification (manifest only)       %9.1f ms\n", med(&Run::verify_ms));
  std::printf("copy with hashing, read-back and syncfs  %9.1f ms\n", med(&Run::copy_ms));
  std::printf("publication (rename, chmod, listing)     %9.1f ms\n", med(&Run::publish_ms));
  std::printf("target being written (second reading, copy, publication)  %9.1f ms\n",
              med(&Run::writing_ms));
  std::printf("check of the existing copy (reuse path)  %9.1f ms\n", check_ms);
  std::printf("cp -r of the same tree (not flushed)     %9.1f ms\n", med(&Run::cp_ms));
  std::printf("sha256sum of the same tree               %9.1f ms\n", med(&Run::sha_ms));
  std::printf("verify + copy (both verifications, copy, publication)  %9.1f ms\n",
              med(&Run::adopt_ms));
  std::printf("runs (verify + copy / cp -r + sha256sum):");
  for (double x : ratios) std::printf(" %.2fx", x);
  std::printf("\nverify + copy = %.2fx cp -r + sha256sum, median of %d runs (goal: at most 1.2x)\n",
              median(ratios), kRuns);
  std::printf("fsync of each of the %d files alone    %9.1f ms\n", kFiles, fsync_ms);

  if (auto r = remove_tree_forcibly(work); !r.ok()) die("remove " + work + ": " + r.message());
  return 0;
}
