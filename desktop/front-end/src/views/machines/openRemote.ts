// Opens a remote project's folder or file in VS Code over Remote-SSH, through the desktop opener
// (which opens only that link form besides web and mail addresses). Runs on the page's loop.
import { openUrl } from "../../desktop/opener";
import { errorMessage } from "../../host/hostCallError";
import type { Machine } from "../../protocol/machineRecords";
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
