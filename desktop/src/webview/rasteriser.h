// How the web processes draw pages. WebKit rasterises through GL; on a machine without a graphics
// device (no DRM render node: a virtual machine, a remote or virtual display) GL is emulated on the
// processor, and drawing through that emulation takes about twice the frame time and more memory
// than WebKit's own processor rasteriser. There the web processes are asked for the latter, unless
// the user made the choice in the environment already.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nv::webview {

// The engine's environment variable for its processor rasteriser.
inline constexpr const char* kProcessorRasteriserVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `dri_dir` holds a render node ("renderD…") this user can open.
bool has_render_node(const std::string& dri_dir);

// Sets the variable when it is unset and the machine has no render node; returns whether it did.
// Sets the process environment, which the web processes inherit: call it before any thread starts
// and before the first web view.
bool choose_rasteriser(const std::string& dri_dir = "/dev/dri");

// Whether this process set the variable.
bool rasteriser_chosen_here();

// The engine's name for the feature that makes each box scrolling inside a page a layer of its
// own, which the compositor draws again every frame and scrolls on a thread of its own.
inline constexpr const char* kCompositedScrollingFeature = "AsyncOverflowScrolling";

// Whether boxes that scroll inside a page are composited as layers of their own: only with a
// render node. With GL emulated, every frame composites each such layer across the window on the
// processor, and each conversation opened adds layers and their tiles: drawn with the page
// instead, a conversation opens sooner, the web process keeps less for each one opened, and frames
// keep their pace better while an answer streams in (the stream benchmark in the real window).
bool composite_scrolled_boxes(const std::string& dri_dir = "/dev/dri");

// Whether an environment entry ("KEY=VALUE") is the choice this process made, which the programs
// it starts go without: a keeper or a relaunched window decides for itself.
bool is_rasteriser_choice(std::string_view entry);

// This process's environment without that choice.
std::vector<std::string> environment_without_choice();

}  // namespace nv::webview
