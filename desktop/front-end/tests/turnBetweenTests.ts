// Every test file: the worker goes back to its event loop after each test. The test runner runs a
// file's synchronous tests one after another without doing so, and a worker reads the runner's
// answers to its progress reports only there; a file of synchronous tests that runs for a minute
// on a loaded machine (the Markdown pieces are checked at every step of a stream) then ends the run
// with the runner's own time-out ("Timeout calling onTaskUpdate") although every test passed.
import { afterEach } from "vitest";

// Taken before any test can put fake timers in its place.
const turn = globalThis.setImmediate;

afterEach(() => new Promise<void>((resolve) => void turn(() => resolve())));
