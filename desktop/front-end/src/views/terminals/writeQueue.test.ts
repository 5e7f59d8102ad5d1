import { describe, expect, it } from "vitest";
import { highMark, inPieces, joinLimit, lowMark, WriteQueue } from "./writeQueue";

/**
 * A terminal that holds each write until the test finishes it, as xterm.js parses later, and a loop
 * whose turns the test runs.
 */
function terminal() {
  const writes: string[] = [];
  const callbacks: (() => void)[] = [];
  const turns: (() => void)[] = [];
  const runTurns = () => {
    while (turns.length > 0) turns.shift()!();
  };
  return {
    writes,
    target: { write: (data: string, cb: () => void) => void (writes.push(data), callbacks.push(cb)) },
    later: (run: () => void) => void turns.push(run),
    turns,
    runTurns,
    /** Ends the oldest write still open (without the loop's turn that follows); false when none is. */
    end: () => {
      const cb = callbacks.shift();
      cb?.();
      return cb !== undefined;
    },
    /** Finishes the oldest write still open and lets the loop turn; false when none is. */
    finish: () => {
      const cb = callbacks.shift();
      cb?.();
      runTurns();
      return cb !== undefined;
    },
  };
}

describe("the write queue of a terminal", () => {
  it("writes at once into an idle terminal and joins what comes while it parses", () => {
    const t = terminal();
    const q = new WriteQueue(t.target, t.later);
    q.write("a");
    expect(t.writes).toEqual(["a"]);
    q.write("b");
    q.write("");
    q.write("c");
    expect(t.writes).toEqual(["a"]);
    t.finish();
    expect(t.writes).toEqual(["a", "bc"]);
    t.finish();
    q.write("d");
    expect(t.writes).toEqual(["a", "bc", "d"]);
  });

  it("keeps each joined write near the limit", () => {
    const t = terminal();
    const q = new WriteQueue(t.target, t.later);
    const piece = "p".repeat(joinLimit / 4);
    q.write("first");
    for (let i = 0; i < 9; i++) q.write(piece);
    while (t.finish());
    expect(t.writes.map((w) => w.length)).toEqual([5, joinLimit, joinLimit, piece.length]);
  });

  it("gives the terminal every character once and in order, however the chunks come and go", () => {
    for (let seed = 1; seed <= 8; seed++) {
      const t = terminal();
      const q = new WriteQueue(t.target, t.later);
      let x = seed;
      const random = (n: number) => (x = (x * 1103515245 + 12345) % 2147483648) % n;
      let sent = "";
      for (let i = 0; i < 2000; i++) {
        const chunk = `${i}:${"z".repeat(random(200))};`;
        sent += chunk;
        q.write(chunk);
        for (let k = random(3); k > 0; k--) t.finish();
      }
      while (t.finish());
      expect(t.writes.join("")).toBe(sent);
    }
  });

  it("reports the frame characters of each write once the terminal has parsed it, and what a clear drops", () => {
    const t = terminal();
    const drawn: number[] = [];
    const q = new WriteQueue(t.target, t.later, (n) => drawn.push(n));
    q.write("history, in no frame");
    q.write("abc", 3);
    q.write("", 4); // a frame the view cut away entirely
    q.write("de", 2);
    expect(drawn).toEqual([]);
    t.finish();
    expect(drawn).toEqual([]); // the history carried no frame characters
    expect(t.writes.at(-1)).toBe("abcde");
    t.finish();
    expect(drawn).toEqual([9]);
    q.write("", 5); // idle: nothing to parse, drawn at once
    expect(drawn).toEqual([9, 5]);
    // Cleared while one write is parsed and another waits: both count as drawn, once.
    q.write("fg", 2);
    q.write("h", 1);
    q.clear();
    expect(drawn).toEqual([9, 5, 3]);
    t.finish();
    expect(drawn).toEqual([9, 5, 3]);
    // Over many writes, what is reported adds up to what was given.
    let given = 0;
    for (let i = 0; i < 500; i++) {
      q.write("x".repeat(i % 7), i % 5);
      given += i % 5;
      if (i % 3 === 0) t.finish();
    }
    while (t.finish());
    expect(drawn.slice(3).reduce((a, b) => a + b, 0)).toBe(given);
  });

  it("reports a write's frame characters as its parts are parsed, in proportion, and the rest at its end", () => {
    const parts: ((chars: number) => void)[] = [];
    const ends: (() => void)[] = [];
    const target = {
      write: (_: string, end: () => void, parsed?: (chars: number) => void) => {
        ends.push(end);
        if (parsed) parts.push(parsed);
      },
    };
    const drawn: number[] = [];
    const q = new WriteQueue(target, (run) => run(), (n) => drawn.push(n));
    // 300 characters of text carrying 299 frame characters (the view cut one away).
    q.write("x".repeat(300), 299);
    parts[0]!(100);
    parts[0]!(100);
    expect(drawn).toEqual([99, 100]);
    // Cleared with a part still being parsed: only what was not yet told counts, once.
    q.clear();
    expect(drawn).toEqual([99, 100, 100]);
    parts[0]!(100);
    ends[0]!();
    expect(drawn).toEqual([99, 100, 100]);
    // A write told of no parts is reported whole at its end.
    q.write("y".repeat(50), 50);
    ends[1]!();
    expect(drawn.slice(3)).toEqual([50]);
    expect(drawn.reduce((a, b) => a + b, 0)).toBe(349);
  });

  it("forgets what waits when cleared, and ignores the end of a write from before", () => {
    const t = terminal();
    const q = new WriteQueue(t.target, t.later);
    q.write("old");
    q.write("waiting");
    q.clear();
    q.write("new");
    expect(t.writes).toEqual(["old", "new"]);
    t.finish(); // the old write ends: nothing of the old life follows
    q.write("next");
    expect(t.writes).toEqual(["old", "new"]);
    t.finish();
    expect(t.writes).toEqual(["old", "new", "next"]);
  });

  it("hands the next write over only after the loop has had a turn, so the page's socket is read meanwhile", () => {
    const t = terminal();
    const q = new WriteQueue(t.target, t.later);
    q.write("a");
    q.write("b");
    t.end();
    q.write("c");
    expect(t.writes).toEqual(["a"]);
    expect(t.turns.length).toBe(1);
    t.runTurns();
    expect(t.writes).toEqual(["a", "bc"]);
    // A turn that was waiting when the queue was cleared writes nothing of the old life.
    t.end();
    q.write("d");
    q.clear();
    t.runTurns();
    expect(t.writes).toEqual(["a", "bc"]);
    q.write("e");
    expect(t.writes).toEqual(["a", "bc", "e"]);
  });

  it("stops giving the loop turns past the high mark and gives them again at the low mark", () => {
    const t = terminal();
    const q = new WriteQueue(t.target, t.later);
    q.write("first");
    const piece = "p".repeat(joinLimit);
    for (let i = 0; i < highMark / joinLimit; i++) q.write(piece);
    // Over the high mark: each write follows the one before at once.
    let atOnce = 0;
    while (t.end() && t.turns.length === 0) atOnce += 1;
    expect(atOnce).toBe((highMark - lowMark) / joinLimit);
    expect(t.writes.length).toBe(atOnce + 1);
    // Down to the low mark: a turn comes between writes again, and nothing was lost.
    while (t.turns.length > 0 || t.end()) t.runTurns();
    expect(t.writes.join("")).toBe("first" + piece.repeat(highMark / joinLimit));
  });
});

describe("writes handed to the terminal in pieces", () => {
  it.each([
    ["a short write whole", 5, [5]],
    ["a write of exactly the limit whole", 100, [100]],
    ["one past the limit in two", 101, [100, 1]],
    ["a joined write in pieces of the limit, the rest last", 350, [100, 100, 100, 50]],
  ])("%s", (_, length, pieces) => {
    const got: { data: string; callback?: () => void }[] = [];
    const target = inPieces({ write: (data, callback) => void got.push({ data, callback }) }, 100);
    const text = Array.from({ length }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    // Does nothing: the test only looks at which piece carries it.
    const done = () => {};
    target.write(text, done);
    expect(got.map((g) => g.data.length)).toEqual(pieces);
    expect(got.map((g) => g.data).join("")).toBe(text);
    // Only the last piece ends the write: the queue hears of it once it was all parsed.
    expect(got.map((g) => g.callback)).toEqual([...pieces.slice(1).map(() => undefined), done]);
    // Told of each piece but the last as it is parsed: the end tells of the last.
    const told: number[] = [];
    got.length = 0;
    target.write(text, done, (chars) => told.push(chars));
    for (const g of got) if (g.callback !== done) g.callback?.();
    expect(told).toEqual(pieces.slice(0, -1));
  });
});
