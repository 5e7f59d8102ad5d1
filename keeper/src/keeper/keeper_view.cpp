/*
 * Converts keeper records to JSON objects and back. Writing runs the header's field templates over
 * a JSON object, and reading lists the same keys again by hand, so a field added to a template
 * must also be added to the matching reader here.
 */
#include "keeper/keeper_view.h"

namespace nv {

Json keeper_info_to_value(const KeeperInfo& info) {
  Json object = Json::object();
  JsonValueObject fields(object);
  keeper_info_fields(info, fields);
  return object;
}

Result<KeeperInfo> keeper_info_from_value(const Json& value) {
  KeeperInfo info;
  RecordReader reader("KeeperInfo");
  // Keys the template writes unconditionally are required here; "build", written only when set, is
  // optional.
  reader.required("pid", info.pid, read_u32)
      .required("protocol", info.protocol, read_u32)
      .required("version", info.version, read_string)
      .required("startedAt", info.started_at, read_u64)
      .required("dataDir", info.data_dir, read_string)
      .optional("build", info.build, build_source_from_value);
  // The value is first seen here, so info has to stay alive from the field list above until this
  // call.
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return info;
}

Json keeper_view_json(const KeeperView& view) {
  Json object = Json::object();
  JsonValueObject fields(object);
  keeper_view_fields(view, fields);
  return object;
}

Result<KeeperView> keeper_view_from_value(const Json& value) {
  KeeperView view;
  RecordReader reader("KeeperView");
  reader.required("keeper", view.keeper, keeper_info_from_value)
      .required("status", view.status, host_status_from_value)
      .optional("hostPid", view.host_pid, read_u32)
      .optional("source", view.source, build_source_from_value)
      .required("background", view.background, read_bool)
      .required("attached", view.attached, read_usize)
      .required("busy", view.busy, read_bool)
      .optional("swap", view.swap, swap_view_from_value)
      .optional("keepsAgents", view.keeps_agents, read_bool);
  auto r = reader.read(value);
  // A failed read returns only the error, so a partly filled view never reaches the caller.
  if (!r.ok()) return std::move(r).error();
  return view;
}

}  // namespace nv
