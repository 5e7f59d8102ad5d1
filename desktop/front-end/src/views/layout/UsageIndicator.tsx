// The header's usage indicator: one ring per live agent tool on this computer, then each remote
// machine under its name (its rings, or its state while it is not connected), fetched when shown,
// every five minutes and when the connection or a machine's connection changes. A click on a ring,
// or the store's `usageOpen` (the "usage" command), opens the usage drop-down. Page's loop.
import { useCallback, useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { AgentTool } from "../../protocol/toolRecords";
import type { Machine } from "../../protocol/machineRecords";
import { errorMessage } from "../../host/hostCallError";
import { ringTone, ringTooltip, weeklyWindow } from "./usageRules";
import { Ring, UsageDrop, type LiveTool } from "./UsageDrop";
import "./usage.css";

const MACHINE_STATES: Record<string, string> = {
  connected: "connected", connecting: "connecting", unreachable: "away", not_running: "not running",
  versions_differ: "version mismatch", refused: "refused", starting: "starting", updating: "updating",
};
const machineStateText = (status: string) => MACHINE_STATES[status] ?? status;

const liveKey = (l: { tool: { name: string }; machine: { id: string } | null }) => (l.machine?.id ?? "") + "/" + l.tool.name;

function RingButton({ live, onOpen }: { live: LiveTool; onOpen: () => void }) {
  const weekly = live.usage.usage ? weeklyWindow(live.usage.usage.windows) : null;
  const tip = ringTooltip(live.tool.label + (live.machine ? " on " + live.machine.name : ""), weekly);
  return (
    <button type="button" className="nv-usage-ring" data-testid="usage-ring" data-tool={live.tool.name} data-tooltip={tip} aria-label={tip} onClick={onOpen}>
      <Ring percent={weekly ? weekly.percent : null} tone={weekly ? ringTone(weekly.percent) : "muted"} />
    </button>
  );
}

function MachineGroup({ machine, rings, onOpen }: { machine: Machine; rings: LiveTool[]; onOpen: (l: LiveTool) => void }) {
  const connected = machine.status === "connected";
  const state = machineStateText(machine.status);
  return (
    <span className="nv-usage-machine" data-testid="usage-machine" data-usage-machine={machine.id}>
      <span className="nv-usage-machine-name">{machine.name}</span>
      {!connected && (
        <span className="nv-faint" data-tooltip={state + ": not asked until it is back"}>
          {state}
        </span>
      )}
      {connected && rings.length === 0 && <span className="nv-faint">No agent</span>}
      {connected && rings.map((l) => <RingButton key={liveKey(l)} live={l} onOpen={() => onOpen(l)} />)}
    </span>
  );
}

type Scope = LiveTool["machine"];
const scopeKey = (machine: Scope) => machine?.id ?? "";

export function UsageIndicator() {
  const { host, store, timings } = usePlatform();
  const connection = useApp((s) => s.connection);
  const machines = useApp((s) => s.machines);
  const usageOpen = useApp((s) => s.usageOpen);
  // Live tools by scope: "" for this computer, else the machine's id.
  const [byScope, setByScope] = useState<Record<string, LiveTool[]>>({});
  const [chosen, setChosen] = useState<string | null>(null);
  const generation = useRef(0);
  const connectedIds = Object.values(machines)
    .filter((m) => m.status === "connected")
    .map((m) => m.id)
    .join(",");
  const connectedScopes = useRef<NonNullable<Scope>[]>([]);
  connectedScopes.current = Object.values(machines).filter((m) => m.status === "connected").map((m) => ({ id: m.id, name: m.name }));

  const fetchScopes = useCallback(
    async (scopes: Scope[]) => {
      const gen = generation.current;
      const fetched: Record<string, LiveTool[]> = {};
      for (const machine of scopes) {
        const tools = await host.agents.detect(machine?.id).catch(() => [] as AgentTool[]);
        const live: LiveTool[] = [];
        for (const tool of tools.filter((t) => t.installed && t.loggedIn)) {
          const usage = await host.agents.usage(tool.name, machine?.id).then(
            (u) => (u.supported && u.usage ? { usage: u.usage, error: null } : { usage: null, error: u.reason ?? "this tool reports no usage" }),
            (e) => ({ usage: null, error: errorMessage(e) }),
          );
          live.push({ tool, machine, usage });
        }
        fetched[scopeKey(machine)] = live;
      }
      if (gen === generation.current) setByScope((prev) => ({ ...prev, ...fetched }));
    },
    [host],
  );

  // Machines a fetch has covered since they became connected.
  const asked = useRef(new Set<string>());

  // Everything when connected and every few minutes; answers that arrive after a disconnection are dropped.
  useEffect(() => {
    generation.current += 1;
    asked.current = new Set();
    if (connection !== "connected") {
      setByScope({});
      return;
    }
    const all = () => {
      for (const m of connectedScopes.current) asked.current.add(m.id);
      void fetchScopes([null, ...connectedScopes.current]);
    };
    all();
    const timer = setInterval(all, timings.usageRefreshMs);
    return () => {
      generation.current += 1;
      clearInterval(timer);
    };
  }, [connection, fetchScopes, timings.usageRefreshMs]);

  // A machine as soon as it becomes connected.
  useEffect(() => {
    const connected = new Set(connectedScopes.current.map((m) => m.id));
    for (const id of asked.current) if (!connected.has(id)) asked.current.delete(id);
    if (connection !== "connected") return;
    const fresh = connectedScopes.current.filter((m) => !asked.current.has(m.id));
    for (const m of fresh) asked.current.add(m.id);
    if (fresh.length > 0) void fetchScopes(fresh);
    // The connection's own effect asks for every machine connected with it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connectedIds]);

  // The drop-down lives only while connected; a flag left open would keep the answer keys blocked.
  useEffect(() => {
    if (connection !== "connected" && usageOpen) store.getState().toggleUsage(false);
  }, [connection, usageOpen, store]);

  const open = (l: LiveTool) => {
    setChosen(liveKey(l));
    store.getState().toggleUsage(true);
  };
  const close = () => {
    setChosen(null);
    store.getState().toggleUsage(false);
  };

  if (connection !== "connected") return <span className="nv-connection">{connection === "connecting" ? "Connecting" : "Disconnected"}</span>;
  const local = byScope[""];
  const remote = Object.values(machines);
  const live = local === undefined ? null : [...local, ...remote.filter((m) => m.status === "connected").flatMap((m) => byScope[m.id] ?? [])];
  return (
    <span className="nv-usage" data-testid="usage">
      {local !== undefined && local.length === 0 && (
        <span className="nv-faint" data-tooltip={"No agent connected\nInstall or sign in to Claude Code or Codex"}>
          No agent
        </span>
      )}
      {(local ?? []).map((l) => <RingButton key={liveKey(l)} live={l} onOpen={() => open(l)} />)}
      {local !== undefined && remote.map((m) => <MachineGroup key={m.id} machine={m} rings={byScope[m.id] ?? []} onOpen={open} />)}
      {usageOpen && <UsageDrop live={live} shown={pickShown(live, chosen, store.getState())} onClose={close} />}
    </span>
  );
}

/** The tool the drop-down shows: the ring clicked, else (opened by the "usage" command) the focused
 *  session's tool where it is live, else the first live tool of this computer, else any. */
function pickShown(
  live: LiveTool[] | null,
  chosen: string | null,
  state: { focusedSessionId: string | null; sessions: Record<string, { tool: string; machine: string | null }> },
): LiveTool | null {
  if (!live) return null;
  const byKey = (key: string) => live.find((l) => liveKey(l) === key) ?? null;
  if (chosen !== null) return byKey(chosen);
  const focused = state.focusedSessionId ? state.sessions[state.focusedSessionId] : undefined;
  const own = focused ? byKey((focused.machine ?? "") + "/" + focused.tool) : null;
  return own ?? live.find((l) => l.machine === null) ?? live[0] ?? null;
}
