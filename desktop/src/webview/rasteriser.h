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

// The engine's name for the feature that has its compositor draw again only what changed since
// the frame before, instead of the whole view every frame.
inline constexpr const char* kDamageCompositingFeature = "UseDamagingInformationForCompositing";

struct FeatureChoice {
  const char* name;
  bool on;
};

// The engine features the window sets on a machine without a render node (none with one, where
// the engine's defaults suit a graphics processor). With GL emulated on the processor:
// - boxes that scroll inside a page are drawn with it, not composited as layers of their own:
//   every frame composites each such layer across the window, and each conversation opened adds
//   layers and their tiles; drawn with the page, a conversation opens sooner, the web process
//   keeps less for each one opened, and frames keep their pace better while an answer streams in;
// - the compositor draws only what changed: each frame composited whole costs the emulation about
//   25 ms of a processor, so a small mark that moves while an agent works (a breathing dot, an
//   orbit) kept the web process at more than a processor with nothing arriving; drawing only what
//   changed about halves that (what is left is work on the whole view the engine does anyway).
// The stream benchmark in the real window shows the first; the web process's processor time
// while a session works shows the second.
std::vector<FeatureChoice> emulated_gl_features(const std::string& dri_dir = "/dev/dri");

// Whether an environment entry ("KEY=VALUE") is the choice this process made, which the programs
// it starts go without: a keeper or a relaunched window decides for itself.
bool is_rasteriser_choice(std::string_view entry);

// This process's environment without that choice.
std::vector<std::string> environment_without_choice();

}  // namespace nv::webview
