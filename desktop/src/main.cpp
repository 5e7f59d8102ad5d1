// The window program `norvanta`: the application, or a keeper when started with "--keeper".
#include "lib/entry.h"

int main(int argc, char** argv) {
  nv::desktop_main(argc, argv);
}
