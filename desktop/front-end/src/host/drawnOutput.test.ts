import { describe, expect, it } from "vitest";
import { ackBatchChars, DrawnOutput } from "./drawnOutput";

function drawn() {
  const acks: [string, number][] = [];
  const d = new DrawnOutput((id, chars) => acks.push([id, chars]));
  const total = (id: string) => acks.filter(([t]) => t === id).reduce((n, [, c]) => n + c, 0);
  return { d, acks, total };
}

describe("acknowledging drawn terminal output", () => {
  it("acknowledges output of a terminal nobody draws as it arrives", () => {
    const { d, acks } = drawn();
    d.received("t1", 5);
    d.received("t1", 0);
    d.received("t2", 7);
    expect(acks).toEqual([
      ["t1", 5],
      ["t2", 7],
    ]);
  });

  it("holds a drawn terminal's output until it is drawn, in batches, to the last character", () => {
    const { d, acks, total } = drawn();
    const hold = d.hold("t1");
    d.received("t1", ackBatchChars);
    d.received("t1", 100);
    expect(acks).toEqual([]);
    hold.drawn(50);
    expect(acks).toEqual([]); // 50 is less than a batch and more is still undrawn
    hold.drawn(ackBatchChars);
    expect(total("t1")).toBe(ackBatchChars + 50);
    hold.drawn(50);
    expect(total("t1")).toBe(ackBatchChars + 100); // all drawn: the small rest goes too
    // Other terminals are not held by it.
    d.received("t2", 3);
    expect(total("t2")).toBe(3);
  });

  it("never acknowledges more than arrived, whatever a view reports", () => {
    const { d, total } = drawn();
    const hold = d.hold("t1");
    d.received("t1", 10);
    hold.drawn(1_000); // e.g. the history written on open, which came in no frame
    d.received("t1", 20);
    expect(total("t1")).toBe(10);
    hold.drawn(20);
    expect(total("t1")).toBe(30);
  });

  it("lets the slower of two views decide, and a released view holds nothing back", () => {
    const { d, total } = drawn();
    const fast = d.hold("t1");
    const slow = d.hold("t1");
    d.received("t1", 100);
    fast.drawn(100);
    expect(total("t1")).toBe(0);
    slow.drawn(40);
    expect(total("t1")).toBe(0); // less than a batch, and the slow view is still behind
    slow.release();
    expect(total("t1")).toBe(100);
    slow.drawn(10); // late reports of a released view count for nothing
    d.received("t1", 5);
    fast.release();
    expect(total("t1")).toBe(105);
    d.received("t1", 1);
    expect(total("t1")).toBe(106);
  });

  it("starts from nothing on a new connection", () => {
    const { d, total } = drawn();
    const hold = d.hold("t1");
    d.received("t1", 100);
    d.restart();
    // The old connection's output is the host's to forget; drawing it later earns nothing.
    hold.drawn(100);
    expect(total("t1")).toBe(0);
    d.received("t1", 30);
    hold.drawn(30);
    expect(total("t1")).toBe(30);
  });
});
