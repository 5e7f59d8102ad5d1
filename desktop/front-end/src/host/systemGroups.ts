// The `machines`, `trash`, `workspace`, `rules`, `prefs`, `themes` and `updates` method groups of the
// platform. Runs on the page's loop.
import type { MethodParams } from "../protocol/methods";
import type { PrefsPatch } from "../protocol/settingsRecords";
import { given, nothing, type Caller } from "./callHelpers";
import { noNativeFilesText, type NativeFiles, type Supported } from "./projectGroups";

export function machinesGroup(host: Caller) {
  return {
    list: () => host.call("machines.list", {}),
    add: (fields: MethodParams<"machines.add">) => host.call("machines.add", fields),
    remove: (machineId: string) => nothing(host.call("machines.remove", { machineId })),
    reconnect: (machineId: string) => host.call("machines.reconnect", { machineId }),
    acceptVersions: (machineId: string) => host.call("machines.acceptVersions", { machineId }),
    install: (machineId: string) => host.call("machines.install", { machineId }),
    update: (machineId: string) => host.call("machines.update", { machineId }),
    rollback: (machineId: string) => host.call("machines.rollback", { machineId }),
    uninstall: (machineId: string) => host.call("machines.uninstall", { machineId }),
    autostart: (machineId: string, on?: boolean) => host.call("machines.autostart", given({ machineId, on })),
    activity: async (machineId: string) => (await host.call("machines.activity", { machineId })).activity,
  };
}

export function trashGroup(host: Caller) {
  return {
    list: () => host.call("trash.list", {}),
    read: (sessionId: string, limit = 200, beforeSeq?: number) =>
      host.call("trash.read", given({ sessionId, limit, beforeSeq })),
    restore: (sessionId: string) => host.call("trash.restore", { sessionId }),
    purge: (sessionId: string) => nothing(host.call("trash.purge", { sessionId })),
    empty: () => host.call("trash.empty", {}),
  };
}

export function workspaceGroup(host: Caller) {
  return {
    save: (layout: Record<string, unknown>) => nothing(host.call("workspace.save", { layout })),
    load: () => host.call("workspace.load", {}),
  };
}

export function rulesGroup(host: Caller) {
  return {
    list: () => host.call("approvals.rules", {}),
    remove: (id: number) => nothing(host.call("approvals.deleteRule", { id })),
  };
}

export function prefsGroup(host: Caller) {
  return {
    load: () => host.call("prefs.get", {}),
    save: (patch: PrefsPatch) => host.call("prefs.set", { patch }),
  };
}

export function themesGroup(host: Caller, nativeFiles: NativeFiles | undefined) {
  const onPath = async (id: string, act: (files: NativeFiles, path: string) => Promise<void>): Promise<Supported> => {
    if (!nativeFiles) return { supported: false, reason: noNativeFilesText };
    const { path } = await host.call("themes.resolve", { id });
    await act(nativeFiles, path);
    return { supported: true };
  };
  return {
    list: () => host.call("themes.list", {}),
    save: (id: string | null, content: MethodParams<"themes.save">["content"]) => host.call("themes.save", { id, content }),
    importFile: (path: string) => host.call("themes.import", { path }),
    remove: (id: string) => onPath(id, (files, path) => files.trashPath(path)),
    reveal: (id: string) => onPath(id, (files, path) => files.revealPath(path)),
  };
}

export function updatesGroup(host: Caller) {
  return {
    status: (force = false) => host.call("updates.status", { force }),
    setAuto: (enabled: boolean) => host.call("updates.setAuto", { enabled }),
    setAutoApply: (enabled: boolean) => host.call("updates.setAutoApply", { enabled }),
    apply: () => host.call("updates.apply", {}),
  };
}
