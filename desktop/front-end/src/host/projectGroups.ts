// The `projects`, `git`, `fs`, `terminal`, `commands` and `processes` method groups of the platform.
// Runs on the page's loop.
import type { ProjectCommand } from "../protocol/projectRecords";
import { given, nothing, type Caller } from "./callHelpers";

/** What the window program offers for files: move to the trash and show in the file manager. */
export interface NativeFiles {
  trashPath(path: string): Promise<void>;
  revealPath(path: string): Promise<void>;
}

export interface Supported {
  supported: boolean;
  reason?: string;
}

export const noNativeFilesText = "This build cannot show or delete files";

export async function onNativePath(
  nativeFiles: NativeFiles | undefined,
  resolve: () => Promise<{ path: string }>,
  act: (files: NativeFiles, path: string) => Promise<void>,
): Promise<Supported> {
  if (!nativeFiles) return { supported: false, reason: noNativeFilesText };
  const { path } = await resolve();
  await act(nativeFiles, path);
  return { supported: true };
}

export function projectsGroup(host: Caller) {
  return {
    list: () => host.call("projects.list", {}),
    add: (path: string, machine?: string) => host.call("projects.add", given({ path, machine })),
    remove: (projectId: string) => nothing(host.call("projects.delete", { projectId })),
    setTrusted: (projectId: string, trusted: boolean) => nothing(host.call("projects.setTrusted", { projectId, trusted })),
    reorder: (orderedIds: string[]) => host.call("projects.reorder", { orderedIds }),
    setCommands: (projectId: string, commands: ProjectCommand[]) =>
      host.call("projects.setCommands", { projectId, commands }),
    setWorktreeSetup: (projectId: string, setup: { command: string; copyFiles: string[] } | null) =>
      nothing(host.call("projects.setWorktreeSetup", { projectId, setup })),
    gitStatus: (projectId: string) => host.call("projects.gitStatus", { projectId }),
    createWorktreeManager: (projectId: string, baseBranch: string) =>
      host.call("worktrees.createManager", { projectId, baseBranch }),
  };
}

export function gitGroup(host: Caller) {
  return {
    status: (projectId: string) => host.call("git.status", { projectId }),
    diff: (projectId: string, path: string, staged?: boolean) => host.call("git.diff", given({ projectId, path, staged })),
    log: (projectId: string, limit?: number) => host.call("git.log", given({ projectId, limit })),
    commitDetail: (projectId: string, sha: string) => host.call("git.commitDetail", { projectId, sha }),
    branches: (projectId: string) => host.call("git.branches", { projectId }),
    ignoredEntries: (projectId: string) => host.call("git.ignoredEntries", { projectId }),
    checkout: (projectId: string, branch: string, dryRun?: boolean) =>
      host.call("git.checkout", given({ projectId, branch, dryRun })),
    stage: (projectId: string, paths: string[], unstage?: boolean) =>
      nothing(host.call("git.stage", given({ projectId, paths, unstage }))),
    commit: (projectId: string, message: string) => host.call("git.commit", { projectId, message }),
    push: (projectId: string) => host.call("git.push", { projectId }),
  };
}

export function fsGroup(host: Caller, nativeFiles: NativeFiles | undefined) {
  const resolve = (projectId: string, path: string) => host.call("fs.resolve", { projectId, path });
  return {
    search: (projectId: string, query: string, limit = 20) => host.call("files.search", { projectId, query, limit }),
    listDir: (projectId: string, path: string) => host.call("fs.listDir", { projectId, path }),
    watch: (projectId: string, paths: string[]) => host.call("fs.watch", { projectId, paths }),
    readFile: (projectId: string, path: string) => host.call("fs.readFile", { projectId, path }),
    move: (projectId: string, from: string, toDir: string) => host.call("fs.move", { projectId, from, toDir }),
    importFile: (projectId: string, toDir: string, name: string, dataBase64: string) =>
      host.call("fs.importFile", { projectId, toDir, name, dataBase64 }),
    resolve,
    trash: (projectId: string, path: string) =>
      onNativePath(nativeFiles, () => resolve(projectId, path), (files, abs) => files.trashPath(abs)),
    /**
     * Moves the project's own folder to the system trash, only when the host resolves the project
     * to exactly `expected`: a wrong answer (the home folder, "/") must never reach the trash.
     */
    trashProjectFolder: (projectId: string, expected: string) =>
      onNativePath(nativeFiles, () => resolve(projectId, "."), (files, abs) => {
        const bare = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);
        if (bare(abs) !== bare(expected) || bare(abs) === "/") {
          return Promise.reject(new Error("The project's folder resolved to " + abs + ", not " + expected + " — nothing was moved"));
        }
        return files.trashPath(abs);
      }),
    reveal: (projectId: string, path: string) =>
      onNativePath(nativeFiles, () => resolve(projectId, path), (files, abs) => files.revealPath(abs)),
    revealMessageImage: async (path: string): Promise<Supported> => {
      if (!nativeFiles) return { supported: false, reason: noNativeFilesText };
      await nativeFiles.revealPath(path);
      return { supported: true };
    },
  };
}

export function terminalGroup(host: Caller) {
  return {
    list: async (projectId: string) => (await host.call("terminal.list", { projectId })).terminals,
    create: (projectId: string, cols = 80, rows = 24) => host.call("terminal.create", { projectId, cols, rows }),
    close: (terminalId: string) => nothing(host.call("terminal.close", { terminalId })),
    input: (terminalId: string, data: string) => nothing(host.call("terminal.input", { terminalId, data })),
    resize: (terminalId: string, cols: number, rows: number) =>
      nothing(host.call("terminal.resize", { terminalId, cols, rows })),
    restart: (terminalId: string, cols = 80, rows = 24) => host.call("terminal.restart", { terminalId, cols, rows }),
  };
}

export function commandsGroup(host: Caller) {
  return {
    run: (projectId: string, command: string, cols = 100, rows = 30) =>
      host.call("commands.run", { projectId, command, cols, rows }),
    stop: (projectId: string, command: string) => nothing(host.call("commands.stop", { projectId, command })),
    state: async (projectId: string) => (await host.call("commands.state", { projectId })).runs,
    log: async (projectId: string, command: string) => (await host.call("commands.log", { projectId, command })).run,
    resize: (projectId: string, command: string, cols: number, rows: number) =>
      nothing(host.call("commands.resize", { projectId, command, cols, rows })),
  };
}

export function processesGroup(host: Caller) {
  return {
    strays: () => host.call("processes.strays", {}),
    stop: (pids: number[]) => host.call("processes.stop", { pids }),
  };
}
