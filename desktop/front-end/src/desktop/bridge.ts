// The page's one way into the window program: commands (`invoke`) and events (`listen`). The window
// program injects the bridge object into the top frame before any page script runs; tests install
// a stand-in with the same shape (fakeBridge.ts).

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface DesktopBridge {
  // Resolves with the command's JSON result; rejects with the error text (a string).
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Calls handler for every event of that name until the returned function is called.
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten>;
}

declare global {
  var __nvBridge: DesktopBridge | undefined;
}

export const bridgeMissingText = "the desktop bridge is not available";

export function currentBridge(): DesktopBridge | undefined {
  return globalThis.__nvBridge;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) return Promise.reject(bridgeMissingText);
  return bridge.invoke<T>(cmd, args);
}

export function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<Unlisten> {
  const bridge = currentBridge();
  if (!bridge) return Promise.reject(bridgeMissingText);
  return bridge.listen<T>(event, handler);
}
