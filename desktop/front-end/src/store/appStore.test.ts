import { describe, expect, it } from "vitest";
import { createStore } from "zustand/vanilla";
import { createAppStore, spreadMerge } from "./appStore";

interface Small {
  a: number;
  b: string;
  bump(): void;
}

describe("store changes", () => {
  const make = () =>
    createStore<Small>()(
      spreadMerge((set, get) => ({ a: 1, b: "x", bump: () => set({ a: get().a + 1 }) })),
    );

  it("merges a change into the state, keeping the actions, and tells subscribers once with the state before", () => {
    const store = make();
    const seen: [number, number][] = [];
    store.subscribe((now, before) => seen.push([now.a, before.a]));
    const first = store.getState();
    store.getState().bump();
    store.setState((s) => ({ a: s.a * 10 }));
    expect(store.getState()).toMatchObject({ a: 20, b: "x" });
    expect(typeof store.getState().bump).toBe("function");
    expect(first.a).toBe(1);
    expect(seen).toEqual([[2, 1], [20, 2]]);
  });

  it("changes nothing for the state itself, and replaces the state when asked", () => {
    const store = make();
    let told = 0;
    store.subscribe(() => (told += 1));
    store.setState((s) => s);
    expect(told).toBe(0);
    const bump = store.getState().bump;
    store.setState({ a: 5, b: "y", bump }, true);
    expect(store.getState()).toEqual({ a: 5, b: "y", bump });
    expect(told).toBe(1);
  });

  it("keeps every action and branch of the application store through changes", () => {
    const { store } = createAppStore({ log: () => {} });
    const keys = Object.keys(store.getState()).sort();
    store.setState({ toast: "one" });
    store.getState().setToast("two");
    expect(Object.keys(store.getState()).sort()).toEqual(keys);
    expect(store.getState().toast).toBe("two");
  });
});
