// Coalesces element resizes of one terminal into at most one fit per animation frame, and sends a
// size to the host only when it changed and is large enough to be a real terminal. Runs on the
// page's loop; the frame scheduler is injected so tests drive frames by hand.

export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

export const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(() => callback()),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export interface TerminalSize {
  cols: number;
  rows: number;
}

export class ResizeGate {
  private pending: number | null = null;
  private lastSent: TerminalSize | null;
  private disposed = false;

  /**
   * `fit` fits the terminal to its element and gives the size it now has; `send` tells the host.
   * `initial` is the size the host already knows (the size the terminal was created with).
   */
  constructor(
    private readonly fit: () => TerminalSize | undefined,
    private readonly send: (size: TerminalSize) => void,
    private readonly frames: FrameScheduler = animationFrames,
    initial: TerminalSize | null = null,
  ) {
    this.lastSent = initial;
  }

  /** Called for every element resize; the work happens on the next frame, once. */
  resized(): void {
    if (this.disposed || this.pending !== null) return;
    this.pending = this.frames.request(() => {
      this.pending = null;
      if (!this.disposed) this.apply();
    });
  }

  /** Fits now (after a font change, or on first show) under the same sending rule. */
  apply(): void {
    const size = this.fit();
    if (!size || size.cols < 2 || size.rows < 2) return;
    if (this.lastSent && this.lastSent.cols === size.cols && this.lastSent.rows === size.rows) return;
    this.lastSent = { cols: size.cols, rows: size.rows };
    this.send(this.lastSent);
  }

  /** The host now knows this size (a restart was sent with it). */
  known(size: TerminalSize): void {
    this.lastSent = { ...size };
  }

  dispose(): void {
    this.disposed = true;
    if (this.pending !== null) this.frames.cancel(this.pending);
    this.pending = null;
  }
}
