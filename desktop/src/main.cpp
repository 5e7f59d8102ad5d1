// The window program `norvanta`: the application, or a keeper when started with "--keeper".
#include "base/process.h"
#include "lib/entry.h"

int main(int argc, char** argv) {
  (void)nv::raise_open_file_limit();
  nv::desktop_main(argc, argv);
}
