// The front end's build output, embedded into the program at build time (generated source).
#pragma once

#include "webview/assets.h"

namespace nv {

const webview::AssetTable& front_end_assets();

}  // namespace nv
