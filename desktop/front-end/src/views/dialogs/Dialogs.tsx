// Mounts the open session or project dialog, if any: the new-session dialog that the store opens,
// or the one the dialog state names. Runs on the page's loop.
import { useStore } from "zustand";
import { useApp } from "../../platform/context";
import { dialogStore } from "./dialogState";
import { NewSessionDialog } from "./NewSessionDialog";
import { AddRemoteProjectDialog, DeleteProjectDialog } from "./ProjectDialogs";
import { DeleteSessionDialog, HandoffDialog, WorktreeManagerDialog } from "./SessionDialogs";

export function Dialogs() {
  const newSessionFor = useApp((s) => s.newSessionFor);
  const dialog = useStore(dialogStore, (s) => s.dialog);
  if (newSessionFor !== null) return <NewSessionDialog key={newSessionFor} projectId={newSessionFor} />;
  if (!dialog) return null;
  switch (dialog.kind) {
    case "worktreeManager":
      return <WorktreeManagerDialog projectId={dialog.projectId} />;
    case "handoff":
      return <HandoffDialog sessionId={dialog.sessionId} />;
    case "deleteSession":
      return <DeleteSessionDialog sessionId={dialog.sessionId} />;
    case "deleteProject":
      return <DeleteProjectDialog projectId={dialog.projectId} />;
    case "addRemote":
      return <AddRemoteProjectDialog machineId={dialog.machineId} />;
  }
}
