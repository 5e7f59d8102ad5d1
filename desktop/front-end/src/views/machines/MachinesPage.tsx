// The machines page: the linked computers with their state, problem and fix, operations, start at
// boot and version mismatch, and the form that links another one. Every action goes to the agent
// host; nothing here reaches the network. Runs on the page's loop.
import { useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { Machine } from "../../protocol/machineRecords";
import { MachineRow } from "./MachineRow";
import { SHELL_LABELS } from "./machineRules";

function AddMachineForm({ onDone, canCancel }: { onDone: () => void; canCancel: boolean }) {
  const { store } = usePlatform();
  const [name, setName] = useState("");
  const [target, setTarget] = useState("");
  const [shell, setShell] = useState<Machine["shell"]>("posix");
  const [distro, setDistro] = useState("");
  const [command, setCommand] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ready = name.trim() !== "" && target.trim() !== "" && (shell !== "wsl" || distro.trim() !== "");
  const orNull = (v: string) => (v.trim() === "" ? null : v.trim());
  const add = async () => {
    setBusy(true);
    setError(null);
    try {
      await store.getState().addMachine({
        name: name.trim(), sshTarget: target.trim(), shell, wslDistro: shell === "wsl" ? orNull(distro) : null, command: orNull(command),
      });
      onDone();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="nv-form" data-testid="add-machine" onSubmit={(e) => (e.preventDefault(), ready && !busy && void add())}>
      <h4 className="nv-wide">Add a machine</h4>
      <label className="nv-field">
        <span>Name</span>
        <input className="nv-input" placeholder="Ubuntu server" value={name} onChange={(e) => setName(e.target.value)} maxLength={64} />
      </label>
      <label className="nv-field">
        <span>ssh target</span>
        <input className="nv-input" placeholder="me@server, or a Host from ~/.ssh/config" value={target} onChange={(e) => setTarget(e.target.value)} />
      </label>
      <label className="nv-field">
        <span>It runs</span>
        <select value={shell} onChange={(e) => setShell(e.target.value as Machine["shell"])}>
          {Object.entries(SHELL_LABELS).map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {shell === "wsl" ? (
        <label className="nv-field">
          <span>WSL distro</span>
          <input className="nv-input" placeholder="Ubuntu-24.04 (wsl.exe -l -v lists them)" value={distro} onChange={(e) => setDistro(e.target.value)} />
        </label>
      ) : (
        <span />
      )}
      <details className="nv-wide">
        <summary className="nv-small" style={{ cursor: "pointer" }}>Command (optional)</summary>
        <label className="nv-field" style={{ marginTop: "0.4rem" }}>
          <span>
            What runs in place of <code>norvanta</code> there, when it is not on the PATH ssh gets
          </span>
          <input className="nv-input" placeholder="~/.npm-global/bin/norvanta" value={command} onChange={(e) => setCommand(e.target.value)} />
        </label>
      </details>
      {error && <p className="nv-error nv-wide">{error}</p>}
      <div className="nv-btn-row nv-wide">
        <button type="submit" className="nv-btn nv-primary" disabled={!ready || busy}>
          {busy ? "Adding…" : "Add"}
        </button>
        {canCancel && (
          <button type="button" className="nv-btn" onClick={onDone}>
            Cancel
          </button>
        )}
      </div>
    </form>
  );
}

export function MachinesPage() {
  const machines = useApp((s) => s.machines);
  const list = Object.values(machines);
  const [adding, setAdding] = useState(false);
  const formOpen = adding || list.length === 0;
  return (
    <>
      <h3>Machines</h3>
      <p className="nv-lead">
        Other computers whose sessions and projects show here, each under its own name in the sidebar. Each one runs Norvanta itself (
        <code>norvanta serve</code>); this computer reaches it over your own ssh and keys. Nothing is opened to the network.
      </p>
      {list.length > 0 && (
        <div className="nv-list" data-testid="machines">
          {list.map((m) => (
            <MachineRow key={m.id} machine={m} />
          ))}
        </div>
      )}
      {formOpen ? (
        <AddMachineForm onDone={() => setAdding(false)} canCancel={list.length > 0} />
      ) : (
        <div className="nv-btn-row">
          <button type="button" className="nv-btn" onClick={() => setAdding(true)}>
            Add a machine
          </button>
        </div>
      )}
    </>
  );
}
