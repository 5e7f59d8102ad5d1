// What the Terminal tab asks of the host, kept apart from React: listing a project's shells (creating
// one when there are none, once even when two mounts ask at the same time), and sending keystrokes
// only while the host connection is up. Runs on the page's loop.
import type { Terminal } from "../../protocol/projectRecords";
import type { Connection } from "../../store/storeState";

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
