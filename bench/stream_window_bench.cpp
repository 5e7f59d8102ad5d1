// Figures of the conversation stream in the real window: norvanta-under-test with the real front
// end and the stand-in host, driven through the window test driver. The measuring code is the same
// as the Chromium benchmark's (desktop/front-end/bench/streamProbe.js): the time from a click in
// the sidebar to the first painted screen of a session with 2,000 stored messages, frame times
// while 2,000 deltas a second stream into the open session, and the resident memory of the web
// process before and after opening 50 sessions in turn. Needs a display: run it under
// desktop/tests/run-gui.sh. Prints figures; asserts nothing. TEXT sets each delta's text ("word "
// when not given): "text\n\n" streams an answer of that many paragraphs.
//
//   stream_window_bench [sessions] [messages] [rate] [seconds] [TEXT]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "program/program_process.h"

namespace nv::test {
namespace {

using nlohmann::json;

std::string source_dir() {
  const char* env = std::getenv("NV_SOURCE_DIR");
  return env && *env ? env : NV_SOURCE_DIR_DEFAULT;
}

// Resident kilobytes of the program's web content processes.
long web_process_rss_kb(pid_t program) {
  long total = 0;
  for (pid_t pid : web_process_children(program)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
    }
  }
  return total;
}

// Waits until the application's sidebar shows; a call the page's loading cuts short is made again.
bool wait_for_app(ProgramProcess& p) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = p.js(R"(
      for (let i = 0; i < 500; i++) {
        if (document.querySelector(".nv-sidebar")) return true;
        await new Promise((f) => setTimeout(f, 20));
      }
      return false;)",
                  30s);
    if (r && r.value() == true) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int run(int argc, char** argv) {
  json args = {{"sessions", argc > 1 ? std::atoi(argv[1]) : 50},
               {"messages", argc > 2 ? std::atoi(argv[2]) : 2000},
               {"rate", argc > 3 ? std::atoi(argv[3]) : 2000},
               {"seconds", argc > 4 ? std::atoi(argv[4]) : 5},
               {"controlToken", "bench-control"}};
  if (argc > 5) args["text"] = argv[5];
  std::ifstream file(source_dir() + "/desktop/front-end/bench/streamProbe.js");
  std::stringstream probe;
  probe << file.rdbuf();
  if (probe.str().empty()) {
    std::fprintf(stderr, "stream_window_bench: cannot read streamProbe.js under %s\n",
                 source_dir().c_str());
    return 1;
  }

  TempFolder dir;
  ProgramOptions o;
  o.args = {"--front-end", "--resources", make_resources_with_standin(dir.path())};
  o.home = make_home_with_node22(dir.path());
  o.env = {{"STANDIN_CONTROL_TOKEN", "bench-control"}};
  o.stderr_file = dir.path() + "/stderr.txt";
  o.leftover_marker = dir.path();
  const std::string work = dir.path() + "/project";
  std::system(("mkdir -p '" + work + "'").c_str());
  args["folder"] = work;

  auto started = ProgramProcess::start(o);
  if (!started) {
    std::fprintf(stderr, "stream_window_bench: %s\n", started.message().c_str());
    return 1;
  }
  ProgramProcess& p = started.value();
  if (!wait_for_app(p)) {
    std::fprintf(stderr, "stream_window_bench: the application did not show\n%s\n",
                 file_text(o.stderr_file).c_str());
    return 1;
  }
  auto info = p.js("return await window.__nvBridge.invoke('host_info');");
  if (!info) {
    std::fprintf(stderr, "stream_window_bench: host_info: %s\n", info.message().c_str());
    return 1;
  }
  args["port"] = info.value()["port"];
  auto probe_call = [&](json given) {
    given.update(args);
    return p.js("return await (async (args) => {" + probe.str() + "\n})(" + given.dump() + ");",
                900s);
  };
  args["phase"] = "setup";
  auto made = probe_call(json::object());
  if (!made) {
    std::fprintf(stderr, "stream_window_bench: setup: %s\n", made.message().c_str());
    return 1;
  }
  if (auto reloaded = reload_page(p); !reloaded) {
    std::fprintf(stderr, "stream_window_bench: %s\n", reloaded.message().c_str());
    return 1;
  }
  if (!wait_for_app(p)) {
    std::fprintf(stderr, "stream_window_bench: the application did not come back after a reload\n");
    return 1;
  }
  const long rss_before = web_process_rss_kb(p.pid());
  args["phase"] = "measure";
  auto figures = probe_call(made.value());
  if (!figures) {
    std::fprintf(stderr, "stream_window_bench: %s\n", figures.message().c_str());
    return 1;
  }
  const long rss_after = web_process_rss_kb(p.pid());
  std::printf(
      "stream benchmark in the real window (WebKitGTK): %d sessions of %d stored messages, %d "
      "deltas/s of %s for %d s\n",
      args["sessions"].get<int>(), args["messages"].get<int>(), args["rate"].get<int>(),
      json(args.value("text", "word ")).dump().c_str(), args["seconds"].get<int>());
  for (auto& [k, v] : figures.value().items())
    std::printf("  %s: %s\n", k.c_str(), v.dump().c_str());
  std::printf("  webProcessRssBeforeMB: %.1f\n", rss_before / 1024.0);
  std::printf("  webProcessRssAfterSessionsMB: %.1f\n", rss_after / 1024.0);
  (void)p.call_no_wait("quit_app");
  p.wait_exit(20s);
  return 0;
}

}  // namespace
}  // namespace nv::test

int main(int argc, char** argv) {
  return nv::test::run(argc, argv);
}
