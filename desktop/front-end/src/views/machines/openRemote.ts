// Opens a remote project's folder or file in VS Code over Remote-SSH, through the desktop opener
// (which opens only that link form besides web and mail addresses). The one way every view (the
// sidebar's project actions, the file tree's menu, the diff view and the code viewer) opens a
// project that lives on another machine. Runs on the page's loop.
import { useMemo } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { openUrl } from "../../desktop/opener";
import { errorMessage } from "../../host/hostCallError";
import type { Machine } from "../../protocol/machineRecords";
import type { Project } from "../../protocol/projectRecords";
import { remoteEditorLink } from "./machineRules";

export const openInVsCodeLabel = "Open in VS Code";

export function openInVsCodeTitle(m: Pick<Machine, "name" | "sshTarget">): string {
  return `Opens it on ${m.name} in VS Code, over Remote-SSH to ${m.sshTarget}`;
}

/** Opens the link; answers the failure text to show, or null. */
export async function openInVsCode(
  m: Pick<Machine, "name" | "sshTarget" | "shell">,
  projectPath: string,
  file: string | null,
  line?: number | null,
): Promise<string | null> {
  const link = remoteEditorLink(m, projectPath, file, line);
  if (!link.ok) return "Could not open in VS Code: " + link.reason;
  try {
    await openUrl(link.url);
    return null;
  } catch (e) {
    return "Could not open in VS Code: " + errorMessage(e);
  }
}

export interface RemoteOpen {
  /** Whether the machine allows a link to the project's folder at all (menus offer it only then). */
  available: boolean;
  title: string;
  /** Opens the project folder (`file` null) or a file in it; a failure becomes a toast. */
  open(file: string | null, line?: number | null): Promise<void>;
}

/** The remote open of a project on another machine; null for a project on this computer or on a machine not known. */
export function useRemoteOpen(project: Pick<Project, "machine" | "path">): RemoteOpen | null {
  const { store } = usePlatform();
  const machine = useApp((s) => (project.machine ? s.machines[project.machine] : undefined));
  const path = project.path;
  return useMemo(() => {
    if (!machine) return null;
    return {
      available: remoteEditorLink(machine, path, null).ok,
      title: openInVsCodeTitle(machine),
      async open(file, line) {
        const failure = await openInVsCode(machine, path, file, line);
        if (failure !== null) store.getState().setToast(failure);
      },
    };
  }, [machine, path, store]);
}
