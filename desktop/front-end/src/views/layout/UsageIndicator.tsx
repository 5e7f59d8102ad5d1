// The header's usage indicator: one ring per live agent tool on this computer and on each
// connected remote machine (its weekly window), fetched when shown, every five minutes and when the
// connection changes; a click opens the tool's usage drop-down. Page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import type { z } from "zod";
import type { AgentTool, ToolUsage as ToolUsageSchema } from "../../protocol/toolRecords";

type ToolUsage = z.infer<typeof ToolUsageSchema>;
import { Modal } from "./Modal";
import { resetText, ringTone, tokenCount, weeklyWindow } from "./usageRules";
import { errorMessage } from "../../host/hostCallError";

const MACHINE_STATES: Record<string, string> = {
  connected: "connected", connecting: "connecting", unreachable: "away", not_running: "not running",
  versions_differ: "version mismatch", refused: "refused", starting: "starting", updating: "updating",
};
const machineStateText = (status: string) => MACHINE_STATES[status] ?? status;

type Usage = { usage: ToolUsage | null; error: string | null };
interface Live {
  tool: AgentTool;
  machine: { id: string; name: string } | null;
  usage: Usage | null;
}


function Ring({ percent, tone }: { percent: number | null; tone: string }) {
  const r = 7;
  const c = 2 * Math.PI * r;
  return (
    <svg className={"nv-ring nv-tone-" + tone} width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
      <circle cx="9" cy="9" r={r} className={percent === null ? "nv-ring-unknown" : "nv-ring-track"} />
      {percent !== null && (
        <circle cx="9" cy="9" r={r} className="nv-ring-fill" strokeDasharray={`${(Math.min(100, percent) / 100) * c} ${c}`} transform="rotate(-90 9 9)" />
      )}
    </svg>
  );
}

export function UsageIndicator() {
  const { host, timings } = usePlatform();
  const connection = useApp((s) => s.connection);
  const machines = useApp((s) => s.machines);
  const [live, setLive] = useState<Live[] | null>(null);
  const [open, setOpen] = useState<Live | null>(null);
  const connectedIds = Object.values(machines)
    .filter((m) => m.status === "connected")
    .map((m) => m.id)
    .join(",");

  useEffect(() => {
    if (connection !== "connected") return;
    let current = true;
    const fetchAll = async () => {
      const scopes: (Live["machine"])[] = [null, ...Object.values(machines).filter((m) => m.status === "connected").map((m) => ({ id: m.id, name: m.name }))];
      const all: Live[] = [];
      for (const machine of scopes) {
        const tools = await host.agents.detect(machine?.id).catch(() => [] as AgentTool[]);
        for (const tool of tools.filter((t) => t.installed && t.loggedIn)) {
          const usage = await host.agents.usage(tool.name, machine?.id).then(
            (u) => ({ usage: u.usage, error: null }),
            (e) => ({ usage: null, error: errorMessage(e) }),
          );
          all.push({ tool, machine, usage });
        }
      }
      if (current) setLive(all);
    };
    void fetchAll();
    const timer = setInterval(() => void fetchAll(), timings.usageRefreshMs);
    return () => {
      current = false;
      clearInterval(timer);
    };
    // machines are read through their connected ids, so a status change of another field does not refetch
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connection, connectedIds, host, timings.usageRefreshMs]);

  if (connection !== "connected") return <span className="nv-connection">{connection === "connecting" ? "Connecting" : "Disconnected"}</span>;
  if (live === null) return null;
  const local = live.filter((l) => l.machine === null);
  const away = Object.values(machines).filter((m) => m.status !== "connected");
  return (
    <span className="nv-usage" data-testid="usage">
      {local.length === 0 && (
        <span className="nv-faint" data-tooltip={"No agent connected\nInstall or sign in to Claude Code or Codex"}>
          No agent
        </span>
      )}
      {live.map((l) => {
        const weekly = l.usage?.usage ? weeklyWindow(l.usage.usage.windows) : null;
        const label = l.tool.label + (l.machine ? " on " + l.machine.name : "");
        const tip = weekly ? label + "\n" + weekly.label + " · " + (weekly as { scope?: string | null }).scope + " — " + Math.round(weekly.percent) + "% used" : label + "\nWeekly usage unknown";
        return (
          <button key={l.tool.name + (l.machine?.id ?? "")} type="button" className="nv-usage-ring" data-tooltip={tip} aria-label={tip} onClick={() => setOpen(l)}>
            <Ring percent={weekly ? weekly.percent : null} tone={weekly ? ringTone(weekly.percent) : "muted"} />
          </button>
        );
      })}
      {away.map((m) => (
        <span key={m.id} className="nv-faint" data-tooltip={machineStateText(m.status) + ": not asked until it is back"}>
          {m.name}
        </span>
      ))}
      {open && (
        <Modal label="Usage" onClose={() => setOpen(null)} className="nv-dialog nv-usage-drop" testId="usage-drop">
          <h2>Usage</h2>
          <p className="nv-muted">{open.tool.label + (open.machine ? " on " + open.machine.name : "")}</p>
          {open.usage === null && <p>Loading usage…</p>}
          {open.usage?.error && <p className="nv-error">Usage unavailable: {open.usage.error}</p>}
          {open.usage?.usage && (
            <>
              {open.usage.usage.plan && <p>{open.usage.usage.plan} plan</p>}
              <ul className="nv-usage-windows">
                {open.usage.usage.windows.map((w) => (
                  <li key={w.id}>
                    <Ring percent={w.percent} tone={ringTone(w.percent)} /> {w.label} {Math.round(w.percent)}%{" "}
                    <span className="nv-faint">{resetText(w.resetsAt, Date.now())}</span>
                  </li>
                ))}
              </ul>
              {open.usage.usage.daily.length > 0 && (
                <p>
                  Daily tokens <span className="nv-faint">Today {tokenCount(open.usage.usage.daily[open.usage.usage.daily.length - 1].tokens)}</span>
                </p>
              )}
            </>
          )}
        </Modal>
      )}
    </span>
  );
}
