// The new app dialog and the import dialog. An import prepared and not committed is cancelled when
// the dialog closes; one opened by a link reads nothing until the user chooses Review. Runs on the
// page's loop.
import { useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { invoke } from "../../desktop/bridge";
import { errorMessage } from "../../host/hostCallError";
import { Modal } from "../layout/Modal";
import { idFromName, idProblem } from "./appFormat";
import { ReviewSections, type Review } from "./AppReviewPanel";
import "./apps.css";

export function NewAppDialog({ projectId, onClose }: { projectId: string | null; onClose(): void }) {
  const { store } = usePlatform();
  const project = useApp((s) => (projectId ? s.projects[projectId] : undefined));
  const tools = useApp((s) => s.tools);
  const orchestratorTool = useApp((s) => Object.values(s.sessions).find((x) => x.kind === "orchestrator")?.tool);
  const [name, setName] = useState("");
  const [id, setId] = useState("");
  const [edited, setEdited] = useState(false);
  // The user's choice; until they make one, the project's default tool, else the orchestrator's,
  // else the first, as known now: a dialog opened before the page's lists came follows them in.
  const [chosen, setChosen] = useState<string | null>(null);
  const tool = chosen ?? project?.defaultTool ?? orchestratorTool ?? tools[0]?.name ?? "";
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const shownId = edited ? id : idFromName(name);
  const problem = idProblem(shownId);
  const untrusted = project !== undefined && !project.trusted;
  const create = async () => {
    setBusy(true);
    setError(null);
    try {
      await store.getState().createApp({ projectId, id: shownId, name: name.trim() || shownId, ...(tool ? { tool } : {}) });
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label="New app" onClose={onClose} className="nv-dialog nv-app-dialog">
      <form onSubmit={(e) => (e.preventDefault(), void create())}>
        <h3>New app · {project?.name ?? "Your apps"}</h3>
        <p className="nv-muted">{projectId ? "Lives in this project, in .norvanta/apps, and is shared with the repository." : "Lives on this machine and works in every project."}</p>
        <label>Name<input value={name} maxLength={80} placeholder="Resource search" onChange={(e) => setName(e.target.value)} autoFocus /></label>
        <label>Id<input value={shownId} onChange={(e) => (setEdited(true), setId(e.target.value))} /></label>
        {problem && <p className="nv-error">{problem}</p>}
        <label>Built by
          <select value={tool} onChange={(e) => setChosen(e.target.value)}>{tools.map((t) => <option key={t.name} value={t.name}>{t.label ?? t.name}</option>)}</select>
        </label>
        <p className="nv-muted">A builder session with {tools.find((t) => t.name === tool)?.label ?? tool} starts with the app. Ask it for changes while you use the app.</p>
        {untrusted && (
          <p className="nv-note">
            Apps only run in projects you trust. Trust {project!.name} to make an app here.{" "}
            <button type="button" onClick={() => void store.getState().setProjectTrusted(projectId!, true)}>Trust this project</button>
          </p>
        )}
        {error && <p className="nv-error" role="alert">{error}</p>}
        <div className="nv-buttons">
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="nv-primary" disabled={busy || problem !== null || untrusted}>{busy ? "Creating…" : "Create"}</button>
        </div>
      </form>
    </Modal>
  );
}

export function ImportDialog() {
  const { host, store } = usePlatform();
  const request = useApp((s) => s.importDialog);
  const [source, setSource] = useState("");
  const [prepared, setPrepared] = useState<{ token: string; review: Review } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const token = useRef<string | null>(null);

  useEffect(() => {
    setSource(request?.source ?? "");
    setPrepared(null);
    setError(null);
    setBusy(null);
  }, [request?.at]); // eslint-disable-line react-hooks/exhaustive-deps
  // A prepared import that was not committed goes away with the dialog.
  useEffect(() => () => {
    if (token.current) void host.apps.importCancel(token.current).catch(() => {});
    token.current = null;
  }, [request?.at, host]);

  if (!request) return null;
  const close = () => store.getState().closeImport();
  const pick = async (zip: boolean) => {
    try {
      const path = await invoke<string | null>("plugin:dialog|open", {
        options: zip ? { directory: false, multiple: false, title: "Choose an app .zip", filters: [{ name: "App", extensions: ["zip"] }] } : { directory: true, multiple: false },
      });
      if (typeof path === "string" && path !== "") setSource(path);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const review = async () => {
    setBusy(/^https:/i.test(source) ? "Downloading…" : "Reading…");
    setError(null);
    try {
      const answer = await host.apps.importPrepare(source.trim());
      token.current = answer.token;
      setPrepared(answer);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const commit = async (enable: boolean) => {
    if (!prepared) return;
    setBusy("Importing…");
    try {
      const app = await host.apps.importCommit(prepared.token, { enable, reviewKey: prepared.review.reviewKey });
      token.current = null;
      const name = app.name ?? app.appId;
      store.getState().setToast(enable ? "Imported and enabled " + name : "Imported " + name + ". It stays off until you enable it");
      await store.getState().refreshExternalApps();
      close();
      store.getState().openApp(app.projectId, app.appId);
    } catch (e) {
      setError(errorMessage(e));
      setBusy(null);
    }
  };
  return (
    <Modal label="Import an app" onClose={close} className="nv-dialog nv-app-dialog">
        <h3>Import an app</h3>
        <p className="nv-muted">It arrives turned off. You see what it runs before you turn it on.</p>
        {request.fromLink && <p className="nv-note">A link asked Norvanta to import this app. Nothing is read or downloaded until you choose Review.</p>}
        {!prepared ? (
          <>
            <label>Folder, .zip file, or https link to a .zip
              <input value={source} placeholder="/Users/you/Downloads/notes.zip" onChange={(e) => setSource(e.target.value)} />
            </label>
            <div className="nv-buttons">
              <button type="button" onClick={() => void pick(false)}>Choose folder…</button>
              <button type="button" onClick={() => void pick(true)}>Choose .zip…</button>
              <span className="nv-spacer" />
              <button type="button" onClick={close}>Cancel</button>
              <button type="button" className="nv-primary" disabled={busy !== null || source.trim() === ""} onClick={() => void review()}>{busy ?? "Review"}</button>
            </div>
          </>
        ) : (
          <>
            <div className="nv-app-dialog-review"><ReviewSections review={prepared.review} /></div>
            <div className="nv-buttons">
              <button type="button" onClick={() => (void host.apps.importCancel(prepared.token).catch(() => {}), (token.current = null), setPrepared(null))}>Back</button>
              <button type="button" onClick={close}>Cancel</button>
              <button type="button" disabled={busy !== null} onClick={() => void commit(false)}>{busy ?? "Import"}</button>
              <button type="button" className="nv-primary" disabled={busy !== null} onClick={() => void commit(true)}>{busy ?? "Import and enable"}</button>
            </div>
          </>
        )}
        {error && <p className="nv-error" role="alert">{error}</p>}
    </Modal>
  );
}
