// The secrets editor of an app: each declared secret, whether it is set, and a password field to set,
// replace or clear it. A value lives only in its field until the host has it, and the field is
// emptied once saved; it never reaches the store, a log or a toast. Runs on the page's loop.
import { useRef, useState } from "react";
import { usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { ExternalApp } from "../../protocol/appRecords";
import { appTitle } from "./frameRules";
import "./secretsEditor.css";

function SecretRow({ app, name, set, onDone }: { app: ExternalApp; name: string; set: boolean; onDone(note: string): void }) {
  const { host, store } = usePlatform();
  const field = useRef<HTMLInputElement>(null);
  const [replacing, setReplacing] = useState(false);
  const [busy, setBusy] = useState<"save" | "clear" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const showField = !set || replacing;
  // null clears the secret.
  const send = async (value: string | null) => {
    setBusy(value === null ? "clear" : "save");
    setError(null);
    try {
      await host.apps.setSecret(app.appId, app.projectId, name, value);
      if (field.current) field.current.value = "";
      setReplacing(false);
      onDone(value === null ? "Cleared " + name : `Saved ${name}. ${appTitle(app, app.appId)} gets it the next time it starts`);
      void store.getState().refreshExternalApps();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const save = () => {
    const value = field.current?.value ?? "";
    if (value !== "") void send(value);
  };
  return (
    <form className="nv-secret-row" data-secret={name} onSubmit={(e) => (e.preventDefault(), save())}>
      <div className="nv-secret-head">
        <code>{name}</code>
        <span className={"nv-pill" + (set ? " nv-ok" : "")}>{set ? "Set" : "Missing"}</span>
        <span className="nv-spacer" />
        {set && (
          <button type="button" className="nv-btn" aria-pressed={replacing} onClick={() => setReplacing((r) => !r)}>
            Replace
          </button>
        )}
        {set && (
          <button type="button" className="nv-btn" disabled={busy !== null} onClick={() => void send(null)}>
            Clear
          </button>
        )}
      </div>
      {showField && (
        <div className="nv-secret-field">
          <input
            ref={field}
            className="nv-input"
            type="password"
            autoComplete="new-password"
            spellCheck={false}
            aria-label={(set ? "New value for " : "Value for ") + name}
            placeholder={set ? "New value" : "Value"}
            autoFocus={replacing}
          />
          <button type="submit" className="nv-btn nv-primary" disabled={busy !== null}>
            {busy === "save" ? "Saving…" : "Save"}
          </button>
        </div>
      )}
      {error && (
        <p className="nv-error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

export function SecretsEditor({ app }: { app: ExternalApp }) {
  const [note, setNote] = useState<string | null>(null);
  return (
    <div className="nv-secrets" data-testid="secrets-editor">
      <p className="nv-muted">Values stay on this machine and are never shown again. The app gets a new value the next time it starts.</p>
      {(app.secrets ?? []).map((s) => (
        <SecretRow key={s.name} app={app} name={s.name} set={s.set} onDone={setNote} />
      ))}
      {note && (
        <p className="nv-secrets-note" role="status">
          {note}
        </p>
      )}
    </div>
  );
}
