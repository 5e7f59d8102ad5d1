// The short settings pages: notifications, shortcuts, background mode (keeper mode) and updates with
// the agent CLI versions. Runs on the page's loop.
import { useEffect, useState } from "react";
import { shortcutLabel, backLabel, forwardLabel } from "../../platform/desktop";
import { useApp, usePlatform } from "../../platform/context";
import { invoke } from "../../desktop/bridge";
import { errorMessage } from "../../host/hostCallError";
import { APP_VERSION } from "../../desktop/version";
import type { UpdateStatus } from "../../protocol/settingsRecords";
import { defaultNotifyPolicy, type NotifyPolicy } from "../../store/types";

const notifyChoices: [keyof NotifyPolicy, string][] = [
  ["approval", "Awaiting approval — when an agent is blocked"],
  ["error", "Error"],
  ["done", "A session finishes out of sight"],
  ["allDone", "Once when every session finishes"],
  ["whenFocused", "Notify even when the app is focused"],
  ["sound", "Play a sound — the one signal that reaches the next room"],
];

export function NotificationsPage() {
  const { store } = usePlatform();
  const policy = useApp((s) => s.notifyPolicy);
  const set = (p: NotifyPolicy) => store.getState().setNotifyPolicy(p);
  return (
    <>
      <h3>Notifications</h3>
      <p className="nv-lead">Notifications are the only way to force attention, so use them sparingly.</p>
      {notifyChoices.map(([key, label]) => (
        <label key={key} className="nv-check">
          <input type="checkbox" checked={policy[key]} onChange={(e) => set({ ...policy, [key]: e.target.checked })} />
          <span>{label}</span>
        </label>
      ))}
      <div className="nv-btn-row">
        <button type="button" className="nv-btn" onClick={() => set({ ...defaultNotifyPolicy })}>
          Reset to defaults
        </button>
      </div>
    </>
  );
}

export function ShortcutsPage() {
  const { desktop } = usePlatform();
  const k = desktop.shortcutKeys;
  const rows: [string, string][] = [
    [shortcutLabel(k, "mod", "I"), "Waiting"],
    [shortcutLabel(k, "mod", "⇧A"), "Jump to next waiting"],
    [shortcutLabel(k, "mod", "K"), "Command palette"],
    [shortcutLabel(k, "mod", "1~9"), "Jump to project"],
    [shortcutLabel(k, "mod", "⇧1~4"), "Panel tab (git · history · files · terminal)"],
    ["y / n / a", "Approve · deny · always allow"],
    [shortcutLabel(k, "alt", "a"), "Always allow (project scope)"],
    ["d", "Dismiss from inbox"],
    ["j / k", "Move in inbox"],
    ["Enter / Esc", "Send · close"],
    [backLabel(k) + " / " + forwardLabel(k), "Back · forward between screens"],
  ];
  return (
    <>
      <h3>Shortcuts</h3>
      <table className="nv-keys-table">
        <tbody>
          {rows.map(([keys, meaning]) => (
            <tr key={meaning}>
              <td>{keys}</td>
              <td>{meaning}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

export function BackgroundPage() {
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invoke<boolean>("background_mode").then((v) => setOn(v === true), (e) => setError(errorMessage(e)));
  }, []);
  const change = async (value: boolean) => {
    setError(null);
    try {
      setOn((await invoke<boolean>("set_background_mode", { on: value })) === true);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <>
      <h3>Background</h3>
      <label className="nv-check">
        <input type="checkbox" checked={on === true} disabled={on === null} onChange={(e) => void change(e.target.checked)} />
        <span>
          Keep agents running after Norvanta quits
          <small>
            Closing the window leaves the agent host and its running sessions going. Opening Norvanta again picks them up where they are,
            waiting approvals included. Off, quitting is always Quit completely and stops them.
          </small>
        </span>
      </label>
      <p className="nv-lead">
        To stop everything anyway, choose <strong>Quit completely</strong> when you quit: it also stops agents, terminals and running commands.
        With no window open and nothing running for 30 minutes, the background host stops by itself.
      </p>
      {error && <p className="nv-error">{error}</p>}
    </>
  );
}

/** The status line of the update record. */
export function updateStatusLine(u: UpdateStatus | null, kind: "apply" | "restart"): string {
  if (!u) return "Not checked yet";
  const version = u.latest ?? "the new version";
  if (u.phase === "checking") return "Checking…";
  if (u.phase === "updating") return `Installing ${version}…`;
  if (u.phase === "restart_required") {
    return kind === "apply" ? `Installed ${version}. Apply it to relaunch into it.` : `Installed ${version}. Restart Norvanta to use it.`;
  }
  if (u.phase === "failed") return "Update failed: " + (u.error || "unknown reason");
  if (u.newer && u.latest) return `${u.latest} is available`;
  if (u.error) return u.error;
  if (u.latest) return "Up to date";
  return "Not checked yet";
}

export function UpdatesPage() {
  const { store, desktop } = usePlatform();
  const update = useApp((s) => s.update);
  const versions = useApp((s) => s.agentVersions);
  const tools = useApp((s) => s.tools);
  useEffect(() => {
    void store.getState().checkAgentVersions(false);
  }, [store]);
  const act = store.getState();
  const busy = update?.phase === "checking" || update?.phase === "updating";
  const kind = desktop.mode === "keeper" ? "apply" : "restart";
  const installed = versions ? Object.entries(versions.installed).filter(([, v]) => v) : [];
  const label = (name: string) => tools.find((t) => t.name === name)?.label ?? name;
  return (
    <>
      <h3>Updates</h3>
      <p className="nv-lead">
        Norvanta updates through npm, the same way it was installed. Checking only asks the registry which version is newest; installing happens
        when you ask for it. Applying it relaunches the window, and running agents, terminals and commands keep going.
      </p>
      <p>Running {APP_VERSION}</p>
      <p data-testid="update-line">{updateStatusLine(update, kind)}</p>
      <div className="nv-btn-row">
        <button type="button" className="nv-btn" disabled={busy} onClick={() => void act.checkUpdate(true)}>
          Check now
        </button>
        {update?.newer && update.latest && update.phase !== "restart_required" && (
          <button type="button" className="nv-btn nv-primary" disabled={busy} onClick={() => void act.applyUpdate()}>
            Update to {update.latest}
          </button>
        )}
        {update?.phase === "restart_required" && kind === "apply" && (
          <button type="button" className="nv-btn" onClick={() => void act.applyUpdateNow()}>
            Apply now
          </button>
        )}
      </div>
      <label className="nv-check">
        <input type="checkbox" checked={update?.auto ?? true} disabled={!update} onChange={(e) => void act.setUpdateAuto(e.target.checked)} />
        <span>
          Check for updates automatically
          <small>
            Once at startup and every six hours while the app is open. It asks the public npm registry for one version number and nothing
            else; if it cannot reach it, nothing happens and nothing interrupts you.
          </small>
        </span>
      </label>
      {desktop.mode === "keeper" && (
        <label className="nv-check">
          <input type="checkbox" checked={update?.autoApply ?? false} disabled={!update} onChange={(e) => void act.setUpdateAutoApply(e.target.checked)} />
          <span>
            Apply updates automatically when idle
            <small>
              A newer version is installed as soon as it is found, and applied once no session is working or waiting for you, no terminal or
              command is running, and you are not typing. Applying relaunches the window; agents keep running through it.
            </small>
          </span>
        </label>
      )}
      <div className="nv-section">
        <p>
          {!versions
            ? "Agent CLIs: not checked yet"
            : installed.length === 0 ? "No agent CLI version found"
            : "Installed: " + installed.map(([name, v]) => label(name) + " " + v).join(" · ")}
        </p>
        <label className="nv-check">
          <input type="checkbox" checked={versions?.autoApply ?? true} disabled={!versions} onChange={(e) => void act.setAgentAutoApply(e.target.checked)} />
          <span>
            Move idle sessions to a newly installed agent CLI
            <small>
              Each session runs its own Claude Code or Codex process, which keeps the version it started with. With this on, a session restarts
              on the newer one once it is not working, not waiting for you and not running background tasks. The conversation continues, and a
              line in it says the session moved.
            </small>
          </span>
        </label>
      </div>
    </>
  );
}
