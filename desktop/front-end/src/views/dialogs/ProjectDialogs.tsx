// The delete-project and add-remote-project dialogs. Errors stay in the dialog and enable its
// button again. Runs on the page's loop.
import { useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import { Modal } from "../layout/Modal";
import { DialogTitle, dialogBox } from "./Modal";
import { closeDialog } from "./dialogState";

export function DeleteProjectDialog({ projectId }: { projectId: string }) {
  const { store } = usePlatform();
  const project = useApp((s) => s.projects[projectId]);
  const [trashFolder, setTrashFolder] = useState(false);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!project) return null;
  const local = !project.machine;
  const withFolder = local && trashFolder;
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await store.getState().deleteProject(projectId, withFolder);
      closeDialog();
    } catch (e) {
      setError(errorMessage(e));
      setBusy(false);
    }
  };
  return (
    <Modal label="Delete project" onClose={closeDialog} className={dialogBox()} backdropTestId="dialog-backdrop">
      <DialogTitle title="Delete project " sub={project.name} />
      {local && (
        <label className="nv-check">
          <input type="checkbox" checked={trashFolder} onChange={(e) => setTrashFolder(e.target.checked)} />
          <span>Move the folder to the Trash too</span>
        </label>
      )}
      {withFolder ? (
        <p className="nv-warning">
          The folder itself goes to the Trash — <code>{project.path}</code> and everything inside it, <b>including work the agents have not committed</b>. Its sessions go to Norvanta’s trash; restoring one needs the folder back.
        </p>
      ) : (
        <p className="nv-hint">
          The project leaves Norvanta with its always-allow rules and usage. Its sessions go to Norvanta’s trash — Settings → Trash restores them or deletes them for good. The folder on disk is left alone.
        </p>
      )}
      <label className="nv-field">
        <span>
          Type <b>{project.name}</b> to confirm
        </span>
        <input value={typed} aria-label="Project name" onChange={(e) => setTyped(e.target.value)} />
      </label>
      {error && <p className="nv-error" role="alert">{error}</p>}
      <div className="nv-buttons">
        <button type="button" onClick={closeDialog}>
          Cancel
        </button>
        <button type="button" className="nv-danger" disabled={busy || typed.trim() !== project.name} onClick={() => void remove()}>
          {busy ? "Deleting…" : withFolder ? "Delete and trash folder" : "Delete"}
        </button>
      </div>
    </Modal>
  );
}

export function AddRemoteProjectDialog({ machineId }: { machineId: string }) {
  const { store } = usePlatform();
  const name = useApp((s) => s.machines[machineId]?.name ?? machineId);
  const [path, setPath] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const add = async () => {
    setBusy(true);
    setError(null);
    try {
      await store.getState().addProject(path.trim(), machineId);
      closeDialog();
    } catch (e) {
      setError(errorMessage(e));
      setBusy(false);
    }
  };
  return (
    <Modal label={"Add a project on " + name} onClose={closeDialog} className={dialogBox()} backdropTestId="dialog-backdrop">
      <DialogTitle title={"Add a project on " + name} />
      <p className="nv-hint">The folder's path on {name}, as that machine writes it. Its agents, files and terminals run there.</p>
      <input
        className="nv-input"
        autoFocus
        value={path}
        placeholder="/home/me/project"
        aria-label="Folder path"
        onChange={(e) => setPath(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && path.trim() !== "" && !busy && void add()}
      />
      {error && <p className="nv-error" role="alert">{error}</p>}
      <div className="nv-buttons">
        <button type="button" onClick={closeDialog}>
          Cancel
        </button>
        <button type="button" className="nv-primary" disabled={busy || path.trim() === ""} onClick={() => void add()}>
          {busy ? "Adding…" : "Add project"}
        </button>
      </div>
    </Modal>
  );
}
