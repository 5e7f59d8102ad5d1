// A stand-in for the window program's bridge, for tests in Node and in a browser. Commands answer
// through handlers the test sets; events are emitted by the test. Self-contained so that it can be
// bundled into a page as an init script (see installFakeBridge).
import type { BridgeEvent, DesktopBridge, Unlisten } from "./bridge";

export type FakeHandler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeBridge extends DesktopBridge {
  // Every command call in order, answered or not.
  readonly calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  // Answers cmd with the handler's value (or its rejection); a thrown error rejects with its text.
  handle(cmd: string, handler: FakeHandler): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function createFakeBridge(): FakeBridge {
  const handlers = new Map<string, FakeHandler>();
  const listeners = new Map<string, Set<(e: BridgeEvent<unknown>) => void>>();
  const calls: FakeBridge["calls"] = [];
  return {
    calls,
    handle(cmd, handler) {
      handlers.set(cmd, handler);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        try {
          handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      calls.push({ cmd, args });
      const handler = handlers.get(cmd);
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      return new Promise<T>((resolve, reject) => {
        try {
          Promise.resolve(handler(args)).then(
            (v) => resolve(v as T),
            (e) => reject(typeof e === "string" ? e : String(e?.message ?? e)),
          );
        } catch (e) {
          reject(typeof e === "string" ? e : String((e as Error)?.message ?? e));
        }
      });
    },
    listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<Unlisten> {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = handler as (e: BridgeEvent<unknown>) => void;
      set.add(entry);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(entry);
      });
    },
  };
}

declare global {
  var __nvFake: FakeBridge | undefined;
}

// Installs a fresh fake as the page's bridge; the test reaches it as `__nvFake`.
export function installFakeBridge(target: typeof globalThis = globalThis): FakeBridge {
  const fake = createFakeBridge();
  target.__nvBridge = fake;
  target.__nvFake = fake;
  return fake;
}
