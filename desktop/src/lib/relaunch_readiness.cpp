#include "lib/relaunch_readiness.h"

namespace nv {

nlohmann::ordered_json relaunch_info_json(const RelaunchReadiness& readiness) {
  nlohmann::ordered_json out;
  out["ready"] = readiness.ready;
  if (readiness.reason) out["reason"] = *readiness.reason;
  if (readiness.version) out["version"] = *readiness.version;
  if (readiness.bundle_path) out["bundlePath"] = *readiness.bundle_path;
  return out;
}

}  // namespace nv
