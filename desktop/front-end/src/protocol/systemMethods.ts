// Method table entries of the machines, host, trash, workspace, approvals, prefs, themes and updates families.
// Plain data schemas: no React, no DOM.
import { z } from "zod";
import { MachineId, MachineShell, Ok, ProjectId, RuleScope, SessionId, ThemeId } from "./ids";
import { Session, StoredMessage, TrashedSession } from "./sessionRecords";
import { Project } from "./projectRecords";
import {
  ActivityCounts, Machine, MachineAutostartResult, MachineInstallResult, MachineUninstallResult,
} from "./machineRecords";
import { Prefs, PrefsPatch, ThemeContent, ThemeFile, UpdateStatus } from "./settingsRecords";
import { method } from "./methodEntry";

const machineId = { machineId: MachineId };

export const systemMethods = {
  "machines.list": method({}, z.array(Machine)),
  "machines.add": method(
    {
      name: z.string().min(1).max(64),
      sshTarget: z.string().min(1).max(255),
      shell: MachineShell.default("posix"),
      wslDistro: z.string().max(64).nullable().optional(),
      command: z.string().max(1024).nullable().optional(),
    },
    Machine,
  ),
  "machines.remove": method(machineId, Ok),
  "machines.reconnect": method(machineId, Machine),
  "machines.acceptVersions": method(machineId, Machine),
  "machines.install": method(machineId, MachineInstallResult),
  "machines.update": method(machineId, MachineInstallResult),
  "machines.rollback": method(machineId, MachineInstallResult),
  "machines.uninstall": method(machineId, MachineUninstallResult),
  "machines.autostart": method({ ...machineId, on: z.boolean().optional() }, MachineAutostartResult),
  "machines.activity": method(machineId, z.object({ activity: ActivityCounts.nullable() })),
  "host.activity": method({}, ActivityCounts),
  "host.stop": method({}, Ok),

  "trash.list": method({}, z.object({ sessions: z.array(TrashedSession), bytes: z.number() })),
  "trash.read": method(
    { sessionId: SessionId, limit: z.number().default(200), beforeSeq: z.number().optional() },
    z.array(StoredMessage),
  ),
  "trash.restore": method({ sessionId: SessionId }, z.object({ session: Session, project: Project.nullable() })),
  "trash.purge": method({ sessionId: SessionId }, Ok),
  "trash.empty": method(
    {},
    z.object({
      purged: z.number(),
      failed: z.array(z.object({ sessionId: z.string(), name: z.string(), error: z.string() })),
    }),
  ),
  "workspace.save": method({ layout: z.record(z.string(), z.unknown()) }, Ok),
  "workspace.load": method({}, z.record(z.string(), z.unknown()).nullable()),
  "approvals.rules": method(
    { projectId: ProjectId.optional() },
    z.array(
      z.object({
        id: z.number(),
        scope: RuleScope,
        matcher: z.string(),
        decision: z.string(),
        createdAt: z.number(),
        projectId: z.string().nullable().default(null),
        sessionId: z.string().nullable().default(null),
        machine: z.string().nullable().optional(),
      }),
    ),
  ),
  "approvals.deleteRule": method({ id: z.number() }, Ok),
  "prefs.get": method({}, Prefs),
  "prefs.set": method({ patch: PrefsPatch }, Prefs),
  "themes.list": method({}, z.array(ThemeFile)),
  "themes.save": method({ id: ThemeId.nullable(), content: ThemeContent }, ThemeFile),
  "themes.import": method({ path: z.string() }, ThemeFile),
  "themes.resolve": method({ id: ThemeId }, z.object({ path: z.string() })),
  "updates.status": method({ force: z.boolean().default(false) }, UpdateStatus),
  "updates.setAuto": method({ enabled: z.boolean() }, UpdateStatus),
  "updates.setAutoApply": method({ enabled: z.boolean() }, UpdateStatus),
  "updates.apply": method({}, UpdateStatus),
};
