// One linked machine: its state and actions, detail line, running operation, installation, start at
// boot, who started the host there, its problem with the fix, and a version mismatch. Page's loop.
import { useState, type ReactNode } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { ActivityCounts, Machine } from "../../protocol/machineRecords";
import {
  activityText, codeParts, detailLine, diagnose, offersInstall, operationText, STATUS_LABELS, versionMismatch,
} from "./machineRules";

function WithCode({ text }: { text: string }) {
  return (
    <>
      {codeParts(text).map((p, i) => (p.code ? <code key={i}>{p.text}</code> : <span key={i}>{p.text}</span>))}
    </>
  );
}

type Asking =
  | { kind: "remove" }
  | { kind: "uninstall" }
  | { kind: "update" | "rollback"; activity: ActivityCounts | null | "asking" };

function Confirm({ children, yes, no, onYes, onNo, danger }: { children: ReactNode; yes: string; no: string; onYes: () => void; onNo: () => void; danger?: boolean }) {
  return (
    <div className="nv-confirm" role="alertdialog">
      {children}
      <div className="nv-btn-row">
        <button type="button" className="nv-btn" onClick={onNo}>
          {no}
        </button>
        <button type="button" className={"nv-btn " + (danger ? "nv-danger" : "nv-primary")} onClick={onYes}>
          {yes}
        </button>
      </div>
    </div>
  );
}

export function MachineRow({ machine: m }: { machine: Machine }) {
  const { store } = usePlatform();
  const update = useApp((s) => s.update);
  const [asking, setAsking] = useState<Asking | null>(null);
  const [copied, setCopied] = useState(false);
  const act = store.getState();
  const name = m.name;
  const hubDev = m.versions?.hub.dev ?? false;
  const problem = m.status === "versions_differ" && m.versions ? null : diagnose(m);
  const mismatch = versionMismatch(m);
  const dot = m.operation || m.status === "connecting" || m.status === "starting" || m.status === "updating" ? "nv-busy"
    : m.status === "connected" ? "nv-ok" : "nv-bad";

  const remove = async () => {
    setAsking(null);
    try {
      await act.removeMachine(m.id);
    } catch (e) {
      act.setToast(`Could not remove ${name}: ${errorMessage(e)}`);
    }
  };
  const askActivity = async (kind: "update" | "rollback") => {
    setAsking({ kind, activity: "asking" });
    const answer = (await act.machineActivity(m.id)) as ActivityCounts | null;
    setAsking((a) => (a && a.kind === kind ? { kind, activity: answer ?? null } : a));
  };
  const operate = (op: "install" | "update" | "rollback" | "uninstall") => {
    setAsking(null);
    void act.changeMachineInstall(m.id, op);
  };
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch (e) {
      act.setToast("Could not copy: " + errorMessage(e));
    }
  };
  const current = m.install?.current;
  const previous = m.install?.previous;

  return (
    <div className="nv-machine" data-machine={m.id}>
      <div className="nv-machine-head">
        <span className={"nv-dot " + dot} />
        <strong>{name}</strong>
        <span className="nv-pill" data-testid="machine-state">{STATUS_LABELS[m.status] ?? m.status}</span>
        <span className="nv-spacer" />
        <div className="nv-btn-row">
          {m.status !== "connected" && !m.operation && (
            <button type="button" className="nv-btn" onClick={() => void act.reconnectMachine(m.id)}>
              Reconnect
            </button>
          )}
          <button
            type="button"
            className="nv-btn"
            data-tooltip="Unlink it: its sessions and projects leave this computer's lists. Nothing on the machine changes."
            onClick={() => setAsking({ kind: "remove" })}
          >
            Remove
          </button>
        </div>
      </div>
      <span className="nv-small">{detailLine(m)}</span>
      {asking?.kind === "remove" && (
        <Confirm yes="Remove" no="Keep" onYes={() => void remove()} onNo={() => setAsking(null)} danger>
          <strong>Remove?</strong>
          <p>Its sessions and projects leave this computer's lists. Nothing on {name} changes, and linking it again brings them back.</p>
        </Confirm>
      )}
      {m.operation && <p data-testid="machine-operation">{operationText(m.operation)}</p>}

      {offersInstall(m, hubDev) && !m.operation && (
        <div className="nv-btn-row">
          <button type="button" className="nv-btn nv-primary" onClick={() => operate("install")}>
            Install Norvanta on {name}
          </button>
        </div>
      )}
      {current && (
        <div className="nv-btn-row">
          <span>
            Installed from this computer: Norvanta {current.version}
            {previous ? ` (${previous.version} kept to roll back to)` : ""}
          </span>
          {previous && (
            <button type="button" className="nv-btn" disabled={!!m.operation} onClick={() => void askActivity("rollback")}>
              Roll back to {previous.version}
            </button>
          )}
          <button type="button" className="nv-btn" disabled={!!m.operation} onClick={() => setAsking({ kind: "uninstall" })}>
            Uninstall
          </button>
        </div>
      )}
      {asking?.kind === "uninstall" && (
        <Confirm yes="Uninstall" no="Keep" onYes={() => operate("uninstall")} onNo={() => setAsking(null)} danger>
          <p>
            This stops Norvanta on {name}, and anything running there with it, and removes what this computer installed
            {m.autostart?.on ? ", and its start at boot" : ""}. Its conversations and settings stay, and so does a Norvanta installed there with
            npm. {name} stays linked.
          </p>
        </Confirm>
      )}
      {(asking?.kind === "update" || asking?.kind === "rollback") && (
        <Confirm
          yes={asking.kind === "update" ? "Update" : "Roll back"}
          no="Cancel"
          onYes={() => operate(asking.kind as "update" | "rollback")}
          onNo={() => setAsking(null)}
        >
          <p data-testid="activity-text">
            {asking.activity === "asking" ? `Asking ${name} what is running…` : activityText(name, asking.activity, asking.kind === "rollback")}
          </p>
        </Confirm>
      )}

      {m.autostart?.how && (
        <label className="nv-check">
          <input type="checkbox" checked={m.autostart.on} onChange={(e) => void act.setMachineAutostart(m.id, e.target.checked)} />
          <span>
            {m.autostart.how === "systemd" ? `Start Norvanta when ${name} starts` : `Start Norvanta when you sign in to ${name}`}
            {m.autostart.how === "systemd" && m.autostart.on && !m.autostart.linger && (
              <small>
                <WithCode text={`Until an administrator there runs \`sudo loginctl enable-linger $USER\` for your account, it starts when you log in to ${name}, not at boot.`} />
              </small>
            )}
            {m.autostart.how !== "systemd" && m.autostart.on && <small>Windows starts it at sign-in; with automatic sign-in, that is at boot.</small>}
          </span>
        </label>
      )}
      {m.hostStarted && (
        <p className="nv-small">
          {m.hostStarted.how === "detached"
            ? "This computer started Norvanta there. It keeps running when this computer disconnects."
            : "Norvanta runs there only while this computer is linked, and stops with the link." + (m.hostStarted.note ? " " + m.hostStarted.note : "")}
        </p>
      )}

      {problem && (
        <div className="nv-problem" data-testid="machine-problem">
          <strong>{problem.title}</strong>
          {problem.fix && (
            <p>
              <WithCode text={problem.fix} />
            </p>
          )}
        </div>
      )}

      {mismatch && (
        <div className="nv-problem" data-testid="machine-mismatch">
          <p>{mismatch.text}</p>
          {!mismatch.connectAnyway && <p className="nv-small">Machines on different protocol versions cannot connect, even anyway.</p>}
          <div className="nv-btn-row">
            {mismatch.updateHub &&
              (update?.newer && update.latest ? (
                <button type="button" className="nv-btn nv-primary" onClick={() => void act.applyUpdate()}>
                  Update this computer to {update.latest}
                </button>
              ) : (
                <button type="button" className="nv-btn" onClick={() => void act.checkUpdate(true)}>
                  Check for an update
                </button>
              ))}
            {mismatch.updateHub && (
              <button type="button" className="nv-btn" onClick={() => act.openSettingsAt("updates")}>
                Open Updates
              </button>
            )}
            {mismatch.updateRemote && (
              <button type="button" className="nv-btn nv-primary" onClick={() => void askActivity("update")}>
                Update {name} to {m.versions!.hub.version}
              </button>
            )}
            {mismatch.connectAnyway && (
              <button
                type="button"
                className="nv-btn"
                data-tooltip="Connect without aligning. Asked again when either side changes version."
                onClick={() => void act.acceptMachineVersions(m.id)}
              >
                Connect anyway
              </button>
            )}
          </div>
          {mismatch.manualCommand && (
            <div className="nv-field">
              <p>
                This computer cannot update {name} from here. On {name}, run this, then restart <code>norvanta serve</code>:
              </p>
              <div className="nv-btn-row">
                <code>{mismatch.manualCommand}</code>
                <button type="button" className="nv-btn" onClick={() => void copy(mismatch.manualCommand!)}>
                  {copied ? "Copied" : "Copy"}
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
