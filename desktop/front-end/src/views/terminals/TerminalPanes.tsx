// A shell pane (title bar, close, restart after exit) and a read-only log pane of a running saved
// command, each over an xterm. Runs on the page's loop.
import { useRef, useState } from "react";
import type { OutputHold } from "../../host/drawnOutput";
import type { HostPlatform } from "../../host/platform";
import type { CommandRun, Terminal } from "../../protocol/projectRecords";
import type { Connection } from "../../store/storeState";
import { openUrl } from "../../desktop/opener";
import { LogFeed } from "./logFeed";
import { sendTerminalInput } from "./projectTerminals";
import { terminalTexts } from "./terminalTexts";
import { XtermView, type XtermHandle } from "./XtermView";

export const runSize = { cols: 100, rows: 30 } as const;

interface ShellPaneProps {
  platform: HostPlatform;
  terminal: Terminal;
  connection: () => Connection;
  onClosed(): void;
  onNotice(text: string): void;
  /** Output that came between the list's answer and this view's subscription. */
  takeEarly(terminalId: string): { data: string; exit?: number | null };
  forgetEarly(terminalId: string): void;
}

export function ShellPane({ platform, terminal, connection, onClosed, onNotice, takeEarly, forgetEarly }: ShellPaneProps) {
  // A restart gives the shell a new id; frames are matched against the current one.
  const id = useRef(terminal.terminalId);
  const handle = useRef<XtermHandle | null>(null);
  // The view's hold on the current shell's output: the host waits while the view is far behind.
  const hold = useRef<OutputHold | null>(null);
  const [alive, setAlive] = useState(terminal.alive);
  const [title, setTitle] = useState(terminal.title);

  const ready = (h: XtermHandle) => {
    handle.current = h;
    h.write(terminal.history);
    const early = takeEarly(terminal.terminalId);
    h.write(early.data);
    if (!terminal.alive || early.exit !== undefined) {
      h.write(terminalTexts.shellExited(early.exit ?? null));
      setAlive(false);
    }
    hold.current = platform.terminal.hold(id.current);
    const stopOutput = platform.terminal.onOutput((o) => {
      if (o.terminalId === id.current) h.write(o.data, o.data.length);
    });
    const stopExit = platform.terminal.onExit((e) => {
      if (e.terminalId !== id.current) return;
      h.write(terminalTexts.shellExited(e.exitCode));
      setAlive(false);
    });
    return () => {
      stopOutput();
      stopExit();
      hold.current?.release();
      hold.current = null;
      handle.current = null;
    };
  };

  const restart = async () => {
    const h = handle.current;
    const size = h?.size() ?? { cols: 80, rows: 24 };
    try {
      const next = await platform.terminal.restart(id.current, size.cols, size.rows);
      forgetEarly(id.current);
      id.current = next.terminalId;
      setTitle(next.title);
      setAlive(next.alive);
      const current = handle.current;
      if (current) {
        // What the old shell's view had not drawn is let go of with its hold, before the reset
        // reports it; the new shell's output is held from here on.
        hold.current?.release();
        hold.current = null;
        current.reset();
        hold.current = platform.terminal.hold(next.terminalId);
        current.sizeKnown(size);
        current.write(next.history);
      }
    } catch (e) {
      onNotice(terminalTexts.openFailed(e instanceof Error ? e.message : String(e)));
    }
  };

  const close = async () => {
    await platform.terminal.close(id.current).catch(() => {});
    onClosed();
  };

  return (
    <section className="qv-shell flex min-h-0 flex-1 flex-col" data-terminal-id={terminal.terminalId}>
      <header className="flex items-center gap-2 px-2 text-xs">
        <span className="flex-1 truncate">{title}</span>
        {!alive && (
          <button type="button" onClick={() => void restart()}>
            {terminalTexts.restart}
          </button>
        )}
        <button type="button" data-tooltip={terminalTexts.closeTerminal} aria-label={terminalTexts.closeTerminal} onClick={() => void close()}>
          ×
        </button>
      </header>
      <div className="min-h-0 flex-1">
        <XtermView
          kind="shell"
          initialSize={{ cols: 80, rows: 24 }}
          onReady={ready}
          onInput={(data) => {
            if (!sendTerminalInput(connection(), platform.terminal, id.current, data)) handle.current?.write(terminalTexts.disconnectedInput);
          }}
          onResize={(size) => void platform.terminal.resize(id.current, size.cols, size.rows).catch(() => {})}
          onDrawn={(n) => hold.current?.drawn(n)}
          openUrl={openUrl}
          onNotice={onNotice}
        />
      </div>
    </section>
  );
}

interface LogPaneProps {
  platform: HostPlatform;
  projectId: string;
  run: CommandRun;
  onNotice(text: string): void;
}

/** The log of one run: frames held until the stored log is read (see LogFeed). */
export function LogPane({ platform, projectId, run, onNotice }: LogPaneProps) {
  const drawn = useRef<OutputHold | null>(null);
  const ready = (h: XtermHandle) => {
    const feed = new LogFeed(run.runId, (text, frameChars) => h.write(text, frameChars));
    const held = platform.terminal.hold(run.runId);
    drawn.current = held;
    let live = true;
    const stopOutput = platform.terminal.onOutput((o) => {
      if (o.terminalId === run.runId) feed.output(o.data, o.offset);
    });
    const stopExit = platform.terminal.onExit((e) => {
      if (e.terminalId === run.runId) feed.exit(e.exitCode);
    });
    platform.commands.log(projectId, run.command).then(
      (answer) => live && feed.logRead(answer),
      () => live && feed.logRead(null),
    );
    return () => {
      live = false;
      stopOutput();
      stopExit();
      held.release();
      drawn.current = null;
    };
  };
  return (
    <XtermView
      kind="log"
      initialSize={runSize}
      onReady={ready}
      onDrawn={(n) => drawn.current?.drawn(n)}
      onResize={(size) => void platform.commands.resize(projectId, run.command, size.cols, size.rows).catch(() => {})}
      openUrl={openUrl}
      onNotice={onNotice}
    />
  );
}
