// A small program on the desktop layer that the tests start as a real process, for what only a
// process can show: its exit code and its start again after it exits.
//
//   nv_webview_demo --exit-with N        exits through an exit request with code N
//   nv_webview_demo --relaunch FILE ...  first run: asks for a restart on exit with the relaunch
//                                        code; the started run appends its pid and arguments to
//                                        FILE and exits 0
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gui_harness.h"
#include "webview/app.h"

using nv::webview::App;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nv_webview_demo --exit-with N | --relaunch FILE [args...]\n");
    return 2;
  }
  std::string mode = argv[1];
  auto app = App::create(nv::test::test_app_config({}));
  if (!app) {
    std::fprintf(stderr, "nv_webview_demo: %s\n", app.message().c_str());
    return 1;
  }
  App& a = *app.value();
  auto started = a.start([&](App& self) -> nv::Result<void> {
    if (mode == "--exit-with") {
      self.request_exit(std::atoi(argv[2]));
      return nv::ok_result();
    }
    std::string file = argv[2];
    bool first = access(file.c_str(), F_OK) != 0;
    std::ofstream out(file, std::ios::app);
    out << "pid " << getpid() << "\n";
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
    out.close();
    if (first) {
      self.set_restart_on_exit(true);
      self.request_exit(2147483647);
    } else {
      self.request_exit(0);
    }
    return nv::ok_result();
  });
  if (!started) return 1;
  a.run();
}
