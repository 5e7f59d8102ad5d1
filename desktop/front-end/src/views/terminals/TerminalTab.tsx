// The evidence panel's Terminal tab for one project: a log view per running saved command (oldest
// first, with Stop), then the project's shells, and "New terminal". The list is read again when the
// project changes and after the connection comes back, because output sent while it was down is lost.
// Runs on the page's loop.
import { useEffect, useRef, useState } from "react";
import type { StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import type { Terminal } from "../../protocol/projectRecords";
import type { AppStore } from "../../store/storeContext";
import { EarlyOutput, openProjectTerminals, defaultShellSize } from "./projectTerminals";
import { terminalTexts } from "./terminalTexts";
import { LogPane, ShellPane } from "./TerminalPanes";

export interface TerminalTabProps {
  store: StoreApi<AppStore>;
  projectId: string;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function TerminalTab({ store, projectId }: TerminalTabProps) {
  const platform = useStore(store, (s) => s.platform);
  const connection = useStore(store, (s) => s.connection);
  const runsOfProject = useStore(store, (s) => s.commandRuns[projectId]);
  const project = useStore(store, (s) => s.projects[projectId]);
  const [terminals, setTerminals] = useState<Terminal[]>([]);
  const early = useRef<EarlyOutput | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [listing, setListing] = useState(0);
  const wasConnected = useRef(connection === "connected");

  // Counts reconnections, so the list (and each shell's history) is read afresh after one.
  useEffect(() => {
    const now = connection === "connected";
    if (now && !wasConnected.current) setListing((n) => n + 1);
    wasConnected.current = now;
  }, [connection]);

  useEffect(() => {
    if (!platform) return;
    let current = true;
    setError(null);
    openProjectTerminals(platform.terminal, projectId).then(
      (list) => {
        if (!current) return;
        early.current?.dispose();
        early.current = new EarlyOutput(platform.terminal, list.map((t) => t.terminalId));
        setTerminals(list);
      },
      (e: unknown) => current && setError(terminalTexts.openFailed(message(e))),
    );
    void store.getState().loadCommandRuns(projectId);
    return () => {
      current = false;
      early.current?.dispose();
      early.current = null;
    };
  }, [platform, projectId, listing, store]);

  if (!platform) return null;
  const notice = (text: string) => store.setState({ toast: text });
  // After a close only the list is read: closing the last shell leaves none.
  const reload = () => {
    platform.terminal.list(projectId).then((list) => {
      early.current?.dispose();
      early.current = new EarlyOutput(platform.terminal, list.map((t) => t.terminalId));
      setTerminals(list);
    }, (e: unknown) => setError(terminalTexts.openFailed(message(e))));
  };
  const addTerminal = async () => {
    try {
      const made = await platform.terminal.create(projectId, defaultShellSize.cols, defaultShellSize.rows);
      early.current?.dispose();
      early.current = new EarlyOutput(platform.terminal, [...terminals.map((t) => t.terminalId), made.terminalId]);
      setTerminals((list) => [...list, made]);
    } catch (e) {
      setError(terminalTexts.openFailed(message(e)));
    }
  };
  const running = Object.values(runsOfProject ?? {})
    .filter((r) => r.running)
    .sort((a, b) => a.startedAt - b.startedAt);
  const labelOf = (command: string) => project?.commands?.find((c) => c.command === command)?.label;

  return (
    <div className="qv-terminal-tab flex h-full min-h-0 flex-col gap-1">
      {running.map((run) => (
        <section key={run.runId + ":" + String(listing)} className="qv-run-log flex h-40 flex-col" data-run-id={run.runId}>
          <header className="flex items-center gap-2 px-2 text-xs">
            <span className="qv-running-mark" aria-hidden="true">●</span>
            {labelOf(run.command) && <span className="font-medium">{labelOf(run.command)}</span>}
            <code className="flex-1 truncate">{run.command}</code>
            <button
              type="button"
              data-tooltip={terminalTexts.stopCommand}
              aria-label={terminalTexts.stopCommand}
              onClick={() => void store.getState().stopCommand(projectId, run.command)}
            >
              ■
            </button>
          </header>
          <div className="min-h-0 flex-1">
            <LogPane platform={platform} projectId={projectId} run={run} onNotice={notice} />
          </div>
        </section>
      ))}
      {error && (
        <p role="alert" className="px-2 text-xs">
          {error}
        </p>
      )}
      {terminals.map((t) => (
        <ShellPane
          key={t.terminalId + ":" + String(listing)}
          platform={platform}
          terminal={t}
          connection={() => store.getState().connection}
          onClosed={reload}
          takeEarly={(id) => early.current?.since(id) ?? { data: "" }}
          forgetEarly={(id) => early.current?.forget(id)}
          onNotice={notice}
        />
      ))}
      <button type="button" className="self-start px-2 text-xs" onClick={() => void addTerminal()}>
        {terminalTexts.newTerminal}
      </button>
    </div>
  );
}
