// The "Usage" drop-down of one agent tool (on this computer or a remote machine): its plan, a ring
// per usage window with the reset time, and the tokens of the last seven days. Page's loop.
import type { z } from "zod";
import type { AgentTool, ToolUsage as ToolUsageSchema } from "../../protocol/toolRecords";
import { Modal } from "./Modal";
import { lastSevenDays, resetText, ringTone, tokenCount } from "./usageRules";

type ToolUsage = z.infer<typeof ToolUsageSchema>;

export interface LiveTool {
  tool: AgentTool;
  machine: { id: string; name: string } | null;
  /** The host's figures, or why there are none. */
  usage: { usage: ToolUsage | null; error: string | null };
}

export function Ring({ percent, tone, size = 18 }: { percent: number | null; tone: string; size?: number }) {
  const r = 7;
  const c = 2 * Math.PI * r;
  return (
    <svg className={"nv-ring nv-tone-" + tone} width={size} height={size} viewBox="0 0 18 18" aria-hidden="true">
      <circle cx="9" cy="9" r={r} className={percent === null ? "nv-ring-unknown" : "nv-ring-track"} />
      {percent !== null && (
        <circle cx="9" cy="9" r={r} className="nv-ring-fill" strokeDasharray={`${(Math.max(0, Math.min(100, percent)) / 100) * c} ${c}`} transform="rotate(-90 9 9)" />
      )}
    </svg>
  );
}

function weekday(date: string): string {
  const [y, m, d] = date.split("-").map(Number);
  return new Date(y, m - 1, d, 12).toLocaleDateString("en", { weekday: "short" });
}

function DailyTokens({ daily, now }: { daily: ToolUsage["daily"]; now: number }) {
  const days = lastSevenDays(daily, now);
  const most = Math.max(1, ...days.map((d) => d.tokens));
  const today = days[days.length - 1];
  return (
    <section className="nv-usage-daily" data-testid="usage-daily">
      <div className="nv-usage-daily-head">
        <h3>Daily tokens</h3>
        <span className="nv-muted" data-testid="usage-today">Today {tokenCount(today.tokens)}</span>
      </div>
      <ol className="nv-usage-bars">
        {days.map((d) => (
          <li key={d.date} data-tooltip={d.date + ": " + tokenCount(d.tokens)} data-date={d.date} data-tokens={d.tokens} className={d === today ? "nv-today" : undefined}>
            <span className="nv-usage-bar">
              {/* A day with any tokens stays visible beside a much larger one. */}
              <span style={{ height: d.tokens > 0 ? `max(3px, ${(d.tokens / most) * 100}%)` : 0 }} />
            </span>
            <span className="nv-usage-day">{weekday(d.date)}</span>
          </li>
        ))}
      </ol>
    </section>
  );
}

export function UsageDrop({ live, shown, onClose }: { live: LiveTool[] | null; shown: LiveTool | null; onClose: () => void }) {
  const now = Date.now();
  const usage = shown?.usage.usage ?? null;
  return (
    <Modal label="Usage" onClose={onClose} className="nv-dialog nv-usage-drop" testId="usage-drop">
      <header className="nv-usage-drop-head">
        <h2>Usage</h2>
        {shown && <span className="nv-muted">{shown.tool.label + (shown.machine ? " on " + shown.machine.name : "")}</span>}
      </header>
      {live === null && <p className="nv-muted">Loading usage…</p>}
      {live !== null && shown === null && (
        <p className="nv-muted">
          No agent connected
          <br />
          Install or sign in to Claude Code or Codex
        </p>
      )}
      {shown?.usage.error != null && <p className="nv-error">Usage unavailable: {shown.usage.error}</p>}
      {usage && (
        <>
          {usage.plan && <p className="nv-usage-plan">{usage.plan} plan</p>}
          <ul className="nv-usage-windows">
            {usage.windows.map((w) => (
              <li key={w.id} data-testid="usage-window">
                <Ring percent={w.percent} tone={ringTone(w.percent)} size={28} />
                <span className="nv-usage-window-label">{w.label}</span>
                <span className="nv-usage-percent">{Math.round(w.percent)}%</span>
                <span className="nv-faint">{resetText(w.resetsAt, now)}</span>
              </li>
            ))}
          </ul>
          {usage.daily.length > 0 && <DailyTokens daily={usage.daily} now={now} />}
        </>
      )}
    </Modal>
  );
}
