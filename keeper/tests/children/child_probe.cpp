// A probe child for the children service's tests. Modes:
//   report            one JSON line: environment, open descriptors, ignored and blocked signals,
//                     pid, process group, session, controlling terminal, window size, folder
//   bytes N           N bytes of 'x', no line feed
//   lines N LEN       N lines of LEN bytes each (line feed included)
//   pattern N [wait]  N bytes of the offset-dependent letters of pattern.h, no line feed; with
//                     wait, on a terminal, first turns echo off, writes "R" and waits for one
//                     byte of input, so a reader can attach before the stream begins
//   exit CODE         exits with CODE
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pattern.h"

extern char** environ;

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string status_field(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) {
      std::string v = line.substr(std::strlen(name));
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

long tty_nr() {
  std::ifstream f("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  // state ppid pgrp session tty_nr
  for (int i = 0; i < 5; ++i) rest >> field;
  return std::atol(field.c_str());
}

void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w <= 0) _exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

int report() {
  std::string out = "{\"env\":[";
  for (char** e = environ; *e != nullptr; ++e) {
    if (e != environ) out += ",";
    out += quote(*e);
  }
  out += "],\"fds\":[";
  DIR* d = ::opendir("/proc/self/fd");
  int own = ::dirfd(d);
  bool first = true;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    int fd = std::atoi(ent->d_name);
    if (fd == own) continue;
    if (!first) out += ",";
    first = false;
    out += std::to_string(fd);
  }
  ::closedir(d);
  winsize ws{};
  ::ioctl(0, TIOCGWINSZ, &ws);
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  out += "],\"sigign\":" + quote(status_field("SigIgn:"));
  out += ",\"sigblk\":" + quote(status_field("SigBlk:"));
  out += ",\"pid\":" + std::to_string(::getpid());
  out += ",\"pgrp\":" + std::to_string(::getpgrp());
  out += ",\"sid\":" + std::to_string(::getsid(0));
  out += ",\"tty_nr\":" + std::to_string(tty_nr());
  out += ",\"tcpgrp\":" + std::to_string(::tcgetpgrp(0));
  out += ",\"rows\":" + std::to_string(ws.ws_row);
  out += ",\"cols\":" + std::to_string(ws.ws_col);
  out += ",\"cwd\":" + quote(cwd);
  out += "}\n";
  write_all(out.data(), out.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "report";
  if (mode == "report") return report();
  if (mode == "bytes" && argc > 2) {
    size_t n = std::strtoull(argv[2], nullptr, 10);
    std::vector<char> chunk(65536, 'x');
    while (n > 0) {
      size_t k = n < chunk.size() ? n : chunk.size();
      write_all(chunk.data(), k);
      n -= k;
    }
    return 0;
  }
  if (mode == "lines" && argc > 3) {
    size_t count = std::strtoull(argv[2], nullptr, 10);
    size_t len = std::strtoull(argv[3], nullptr, 10);
    std::string line(len - 1, 'l');
    line += '\n';
    std::string block;
    for (size_t i = 0; i < count; ++i) {
      block += line;
      if (block.size() >= 65536) {
        write_all(block.data(), block.size());
        block.clear();
      }
    }
    write_all(block.data(), block.size());
    return 0;
  }
  if (mode == "pattern" && argc > 2) {
    uint64_t n = std::strtoull(argv[2], nullptr, 10);
    if (argc > 3 && std::string(argv[3]) == "wait") {
      termios t{};
      if (::tcgetattr(0, &t) == 0) {
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        ::tcsetattr(0, TCSANOW, &t);
      }
      write_all("R", 1);
      char go = 0;
      if (::read(0, &go, 1) != 1) return 3;
    }
    std::vector<char> chunk(65536);
    for (uint64_t at = 0; at < n;) {
      size_t k = n - at < chunk.size() ? static_cast<size_t>(n - at) : chunk.size();
      for (size_t i = 0; i < k; ++i) chunk[i] = nv::children_test::pattern_byte(at + i);
      write_all(chunk.data(), k);
      at += k;
    }
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  std::fprintf(stderr, "child_probe: unknown mode\n");
  return 2;
}
