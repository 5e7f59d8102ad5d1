// The keeper program: hands its whole command line to the keeper service and exits with the
// code it returns. It never looks at the arguments itself.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "keeper/service/startup.h"

namespace {

std::vector<std::string> collect_args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
  (void)nv::raise_open_file_limit();
  std::exit(nv::run_keeper(collect_args(argc, argv)));
}
