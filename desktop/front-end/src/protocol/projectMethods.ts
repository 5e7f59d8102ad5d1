// Method table entries of the projects, worktrees, git, files, fs, terminal, commands and processes families.
// Plain data schemas: no React, no DOM.
import { z } from "zod";
import { Ok, ProjectId, machineScope } from "./ids";
import { Session } from "./sessionRecords";
import {
  CommandRun, FileDiff, GitBranch, GitCommit, GitFileStatus, Project, ProjectCommand, Terminal, WorktreeSetup,
} from "./projectRecords";
import { method } from "./methodEntry";

const projectId = { projectId: ProjectId };
const okWithMessage = z.object({ ok: z.boolean(), message: z.string().optional() });
const pathResult = z.object({ path: z.string() });

export const projectMethods = {
  "projects.list": method({}, z.array(Project)),
  "projects.add": method({ path: z.string(), ...machineScope }, Project),
  "projects.delete": method(projectId, Ok),
  "projects.setTrusted": method({ ...projectId, trusted: z.boolean() }, Ok),
  "projects.reorder": method({ orderedIds: z.array(z.string()) }, z.array(Project)),
  "projects.setCommands": method({ ...projectId, commands: z.array(ProjectCommand) }, z.array(ProjectCommand)),
  "projects.setWorktreeSetup": method({ ...projectId, setup: WorktreeSetup.nullable() }, Ok),
  "projects.gitStatus": method(projectId, Project),
  "worktrees.createManager": method({ ...projectId, baseBranch: z.string() }, Session),

  "git.status": method(projectId, z.array(GitFileStatus)),
  "git.diff": method({ ...projectId, path: z.string(), staged: z.boolean().optional() }, FileDiff),
  "git.log": method({ ...projectId, limit: z.number().optional() }, z.array(GitCommit)),
  "git.commitDetail": method(
    { ...projectId, sha: z.string() },
    z.object({ files: z.array(z.string()), diff: z.string(), truncated: z.boolean() }),
  ),
  "git.branches": method(projectId, z.array(GitBranch)),
  "git.ignoredEntries": method(projectId, z.array(z.object({ path: z.string(), bytes: z.number().nullable() }))),
  "git.checkout": method(
    { ...projectId, branch: z.string(), dryRun: z.boolean().optional() },
    z.object({ ok: z.boolean(), conflicts: z.array(z.string()), message: z.string().optional() }),
  ),
  "git.stage": method({ ...projectId, paths: z.array(z.string()), unstage: z.boolean().optional() }, Ok),
  "git.commit": method({ ...projectId, message: z.string() }, okWithMessage),
  "git.push": method(projectId, okWithMessage),

  "files.search": method(
    { ...projectId, query: z.string(), limit: z.number().default(20) },
    z.array(z.object({ path: z.string(), name: z.string() })),
  ),
  "fs.listDir": method(
    { ...projectId, path: z.string() },
    z.array(z.object({ name: z.string(), path: z.string(), isDir: z.boolean(), ignored: z.boolean() })),
  ),
  "fs.watch": method({ ...projectId, paths: z.array(z.string()) }, z.object({ watched: z.number() })),
  "fs.readFile": method(
    { ...projectId, path: z.string() },
    z.object({
      text: z.string(),
      truncated: z.boolean(),
      binary: z.boolean(),
      bytes: z.number(),
      image: z.object({ mime: z.string(), data: z.string() }).optional(),
      previewError: z.string().optional(),
    }),
  ),
  "fs.move": method({ ...projectId, from: z.string(), toDir: z.string() }, z.object({ path: z.string(), moved: z.boolean() })),
  "fs.importFile": method({ ...projectId, toDir: z.string(), name: z.string(), dataBase64: z.string() }, pathResult),
  "fs.resolve": method({ ...projectId, path: z.string() }, pathResult),

  "terminal.list": method(projectId, z.object({ terminals: z.array(Terminal) })),
  "terminal.create": method({ ...projectId, cols: z.number().default(80), rows: z.number().default(24) }, Terminal),
  "terminal.close": method({ terminalId: z.string() }, Ok),
  "terminal.input": method({ terminalId: z.string(), data: z.string() }, Ok),
  "terminal.resize": method({ terminalId: z.string(), cols: z.number(), rows: z.number() }, Ok),
  "terminal.restart": method({ terminalId: z.string(), cols: z.number().default(80), rows: z.number().default(24) }, Terminal),

  "commands.run": method(
    { ...projectId, command: z.string(), cols: z.number().default(100), rows: z.number().default(30) },
    CommandRun,
  ),
  "commands.stop": method({ ...projectId, command: z.string() }, Ok),
  "commands.state": method(projectId, z.object({ runs: z.array(CommandRun) })),
  "commands.log": method(
    { ...projectId, command: z.string() },
    // `end`: the offset in the run's output where `history` ends, when the host tells it.
    z.object({ run: CommandRun.extend({ history: z.string(), end: z.number().optional() }).nullable() }),
  ),
  "commands.resize": method({ ...projectId, command: z.string(), cols: z.number(), rows: z.number() }, Ok),

  "processes.strays": method(
    machineScope,
    z.array(z.object({ pid: z.number(), command: z.string(), cwd: z.string() })),
  ),
  "processes.stop": method({ pids: z.array(z.number()), ...machineScope }, z.object({ stopped: z.number() })),
};
