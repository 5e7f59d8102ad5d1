// Which session or project dialog is open, besides the new-session dialog that the application store
// opens (it carries worktree proposals). One dialog at a time; a page holds one application. Runs on
// the page's loop.
import { createStore } from "zustand/vanilla";

export type DialogRequest =
  | { kind: "worktreeManager"; projectId: string }
  | { kind: "handoff"; sessionId: string }
  | { kind: "deleteSession"; sessionId: string }
  | { kind: "deleteProject"; projectId: string }
  | { kind: "addRemote"; machineId: string };

export const dialogStore = createStore<{ dialog: DialogRequest | null }>(() => ({ dialog: null }));

export function openDialog(dialog: DialogRequest): void {
  dialogStore.setState({ dialog });
}

export function closeDialog(): void {
  dialogStore.setState({ dialog: null });
}
