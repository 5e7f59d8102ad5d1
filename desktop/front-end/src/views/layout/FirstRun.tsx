// The first-run screen: choose the agent tool the orchestrator runs on. Shown while there are no
// projects and no sessions and it was not completed. Page's loop.
import { useCallback, useEffect, useState } from "react";
import { usePlatform } from "../../platform/context";
import type { AgentTool } from "../../protocol/toolRecords";

export function FirstRun() {
  const { host, store } = usePlatform();
  const [tools, setTools] = useState<AgentTool[] | null>(null);
  const detect = useCallback(() => {
    setTools(null);
    host.agents.detect().then(setTools, () => setTools([]));
  }, [host]);
  useEffect(detect, [detect]);
  const ready = (t: AgentTool) => t.installed && t.loggedIn;
  return (
    <section className="nv-main nv-first-run" data-testid="first-run">
      <div className="nv-first-run-box">
        <h1>
          Meet your <em>orchestrator</em>.
        </h1>
        <p className="nv-muted">It watches every session and answers whatever you ask about this app.</p>
        <p>Run it on:</p>
        {tools === null ? (
          <p className="nv-faint">Looking for Claude Code and Codex…</p>
        ) : (
          <div className="nv-tool-cards">
            {tools.map((t) => (
              <button key={t.name} type="button" className="nv-tool-card" disabled={!ready(t)} onClick={() => void store.getState().completeIntro(t.name)}>
                <span className="nv-tool-mark">{t.mark}</span>
                <span className="nv-tool-label">{t.label}</span>
                {!ready(t) && (
                  <>
                    <span className="nv-faint">Not connected</span>
                    <code>{t.installed ? t.login : t.install}</code>
                  </>
                )}
              </button>
            ))}
          </div>
        )}
        {tools !== null && !tools.some(ready) && (
          <p className="nv-muted">
            No tool is ready yet — run a command above in your terminal, then check again.{" "}
            <button type="button" className="nv-button" onClick={detect}>
              Check again
            </button>
          </p>
        )}
        <p className="nv-faint">You can change this later in Settings.</p>
      </div>
    </section>
  );
}
