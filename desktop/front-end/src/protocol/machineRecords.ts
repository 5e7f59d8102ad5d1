// Records of other computers reached over ssh on which the host runs its own copy.
// Plain data schemas: no React, no DOM. Fields whose bad values read as a fallback carry it as a catch.
import { z } from "zod";
import { MachineId, MachineShell, MachineStatus } from "./ids";

const hostSide = z.object({ version: z.string(), protocolVersion: z.number().int(), dev: z.boolean().default(false) });

export const MachineVersions = z.object({
  hub: hostSide,
  remote: hostSide,
  older: z.enum(["hub", "remote"]).nullable(),
  compatible: z.boolean(),
  sameChannel: z.boolean().default(true),
  accepted: z.boolean().default(false),
});

export const InstalledVersion = z.object({ version: z.string(), node: z.string() });

export const MachineOperation = z.object({
  kind: z.enum(["install", "update", "rollback", "uninstall"]).catch("update"),
  step: z.string(),
  target: z.string().nullable().default(null),
  at: z.number(),
});

export const MachineAutostart = z.object({
  on: z.boolean().catch(false),
  how: z.enum(["systemd", "task"]).nullable().catch(null),
  linger: z.boolean().nullable().default(null).catch(null),
});

export const Machine = z.object({
  id: MachineId,
  name: z.string(),
  sshTarget: z.string(),
  shell: MachineShell.default("posix").catch("posix"),
  wslDistro: z.string().nullable().default(null),
  command: z.string().nullable().default(null),
  status: MachineStatus.catch("unreachable"),
  error: z.string().nullable().default(null),
  versions: MachineVersions.nullable().default(null),
  lastConnectedAt: z.number().nullable().default(null),
  localPort: z.number().int().nullable().default(null),
  sameLocalPort: z.boolean().default(false),
  hostStarted: z
    .object({
      how: z.enum(["detached", "link_bound"]).catch("detached"),
      at: z.number(),
      note: z.string().nullable().default(null),
    })
    .nullable()
    .default(null)
    .catch(null),
  install: z
    .object({
      managed: z.boolean().catch(false),
      current: InstalledVersion.nullable().catch(null),
      previous: InstalledVersion.nullable().catch(null),
    })
    .nullable()
    .default(null)
    .catch(null),
  operation: MachineOperation.nullable().default(null).catch(null),
  autostart: MachineAutostart.nullable().default(null).catch(null),
});

export const MachineInstallResult = z.object({
  machine: Machine,
  current: InstalledVersion,
  previous: InstalledVersion.nullable(),
  removed: z.array(z.string()).default([]),
  left: z.array(z.string()).default([]),
});

export const MachineUninstallResult = z.object({ machine: Machine, stopped: z.boolean() });

export const MachineAutostartResult = z.object({ machine: Machine, autostart: MachineAutostart });

export const ActivityCounts = z.object({
  working: z.number().int().default(0),
  approvals: z.number().int().default(0),
  questions: z.number().int().default(0),
  background: z.number().int().default(0),
  terminals: z.number().int().default(0),
  commandRuns: z.number().int().default(0),
});

export type Machine = z.infer<typeof Machine>;
export type ActivityCounts = z.infer<typeof ActivityCounts>;
