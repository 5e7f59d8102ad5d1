// What the Terminal tab asks of the host, kept apart from React: listing a project's shells (creating
// one when there are none, once even when two mounts ask at the same time), and sending keystrokes
// only while the host connection is up. Runs on the page's loop.
import type { Terminal } from "../../protocol/projectRecords";
import type { Connection } from "../../store/storeState";
import { TextTail } from "./textTail";

export interface TerminalMethods {
  list(projectId: string): Promise<Terminal[]>;
  create(projectId: string, cols?: number, rows?: number): Promise<Terminal>;
  input(terminalId: string, data: string): Promise<void>;
}

export const defaultShellSize = { cols: 80, rows: 24 } as const;

const opening = new WeakMap<TerminalMethods, Map<string, Promise<Terminal[]>>>();

/**
 * The project's terminals; when it has none, one new 80 x 24 shell. A second call while the first is
 * on its way shares its answer, so a double mount (React's strict mode) still creates one shell.
 */
export function openProjectTerminals(methods: TerminalMethods, projectId: string): Promise<Terminal[]> {
  let perProject = opening.get(methods);
  if (!perProject) opening.set(methods, (perProject = new Map()));
  const running = perProject.get(projectId);
  if (running) return running;
  const started = (async () => {
    const terminals = await methods.list(projectId);
    if (terminals.length > 0) return terminals;
    return [await methods.create(projectId, defaultShellSize.cols, defaultShellSize.rows)];
  })();
  perProject.set(projectId, started);
  const forget = () => {
    if (perProject.get(projectId) === started) perProject.delete(projectId);
  };
  started.then(forget, forget);
  return started;
}

/**
 * Sends keystrokes when connected; otherwise drops them and says so. The host client keeps calls made
 * while disconnected and sends them to whichever host answers next, where a line typed into a dead
 * terminal could run much later in another shell.
 */
export function sendTerminalInput(
  connection: Connection,
  methods: Pick<TerminalMethods, "input">,
  terminalId: string,
  data: string,
): boolean {
  if (connection !== "connected") return false;
  methods.input(terminalId, data).catch(() => {
    // input failures are ignored: the shell may just have exited
  });
  return true;
}

export interface TerminalFrames {
  onOutput(handler: (o: { terminalId: string; data: string }) => void): () => void;
  onExit(handler: (e: { terminalId: string; exitCode: number | null }) => void): () => void;
}

/**
 * Output of listed shells since the list's answer. Frames sent before the answer are inside its
 * `history` (one socket keeps the order); those after it reach a view that mounts later (a new
 * shell's prompt among them), and a view mounted again (React's strict mode) writes them afresh.
 * Bounded like the host's own history.
 */
export class EarlyOutput {
  private readonly held = new Map<string, { data: TextTail; exit?: number | null }>();
  private readonly stop: () => void;

  constructor(frames: TerminalFrames, ids: readonly string[], maxChars = 256 * 1024) {
    for (const id of ids) this.held.set(id, { data: new TextTail(maxChars) });
    const stopOutput = frames.onOutput((o) => {
      this.held.get(o.terminalId)?.data.append(o.data);
    });
    const stopExit = frames.onExit((e) => {
      const h = this.held.get(e.terminalId);
      if (h) h.exit = e.exitCode;
    });
    this.stop = () => {
      stopOutput();
      stopExit();
    };
  }

  /** What arrived for this shell since the answer (and its exit, if it came). */
  since(id: string): { data: string; exit?: number | null } {
    const h = this.held.get(id);
    if (!h) return { data: "" };
    return h.exit === undefined ? { data: h.data.text() } : { data: h.data.text(), exit: h.exit };
  }

  /** The shell was restarted under another id: what the old one said is no longer its output. */
  forget(id: string): void {
    this.held.delete(id);
  }

  dispose(): void {
    this.held.clear();
    this.stop();
  }
}
