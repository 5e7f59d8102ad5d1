// What every row of a stream knows about where it is shown. Pure.
export interface RowContext {
  sessionId: string;
  root: string | null;
  projectId: string | null;
  /** A subagent's step inside a tool card: no inline app views, no session links. */
  nested?: boolean;
}
