// The orchestrator page: which agent tool the orchestrator runs on (switching asks first), its
// approved skills, and the preference that lets sessions look at their own project. Page's loop.
import { useCallback, useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";

export function OrchestratorPage() {
  const { host, store } = usePlatform();
  const tools = useApp((s) => s.tools);
  const orchestratorId = useApp((s) => s.orchestratorId);
  const orchestratorTool = useApp((s) => (s.orchestratorId ? s.sessions[s.orchestratorId]?.tool : undefined));
  const sessionTools = useApp((s) => s.prefs.sessionTools);
  const [peeked, setPeeked] = useState<string | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [skills, setSkills] = useState<{ name: string; content: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    host.agents.orchestratorPeek().then((s) => setPeeked(s?.tool ?? null), () => setPeeked(null));
  }, [host]);
  const loadSkills = useCallback(async () => {
    try {
      setSkills((await host.agents.orchestratorSkills()).skills);
    } catch (e) {
      setError("Could not read the skills: " + errorMessage(e));
    }
  }, [host]);
  useEffect(() => {
    void loadSkills();
  }, [loadSkills]);
  const current = orchestratorTool ?? peeked ?? tools[0]?.name ?? null;
  const label = (name: string) => tools.find((t) => t.name === name)?.label ?? name;
  const switchTo = async (tool: string) => {
    setAsking(null);
    if (orchestratorId) {
      await store.getState().switchTool(orchestratorId, tool);
      return;
    }
    try {
      await host.agents.configureOrchestrator(tool);
      setPeeked(tool);
    } catch (e) {
      store.getState().setToast("Could not switch: " + errorMessage(e));
    }
  };
  const deleteSkill = async (name: string) => {
    try {
      await host.agents.deleteOrchestratorSkill(name);
    } catch (e) {
      store.getState().setToast("Could not delete the skill: " + errorMessage(e));
    }
    await loadSkills();
  };
  return (
    <>
      <h3>Orchestrator</h3>
      <p className="nv-lead">The orchestrator is the one session that belongs to the app rather than a project. Pick which agent it runs on.</p>
      <div className="nv-list" role="radiogroup" aria-label="Orchestrator agent">
        {tools.map((t) => (
          <label key={t.name} className="nv-list-row">
            <input type="radio" name="orchestrator-tool" checked={t.name === current} onChange={() => t.name !== current && setAsking(t.name)} />
            <span className="nv-grow">
              <strong>{t.label}</strong>
              <span className="nv-small">{t.installed ? (t.loggedIn ? "ready" : "not logged in") : "not installed"}</span>
            </span>
          </label>
        ))}
      </div>
      {asking && (
        <div className="nv-confirm" role="alertdialog">
          <strong>Run the orchestrator on {label(asking)}?</strong>
          <p>
            The current agent process ends and a new one starts. <strong>Details it remembers may be lost</strong> — each tool keeps its own
            memory, and none of it carries over.
          </p>
          <p>
            Your transcript stays here. The new agent is handed a <strong>summary</strong> of your recent turns, so it knows what you were
            discussing — but not every detail of it.
          </p>
          <div className="nv-btn-row">
            <button type="button" className="nv-btn" onClick={() => setAsking(null)}>
              Cancel
            </button>
            <button type="button" className="nv-btn nv-primary" onClick={() => void switchTo(asking)}>
              Switch
            </button>
          </div>
        </div>
      )}
      <div className="nv-section">
        <h4>Approved skills</h4>
        {error && <p className="nv-error">{error}</p>}
        {skills && skills.length === 0 && <p className="nv-muted">No approved skills yet</p>}
        {skills && skills.length > 0 && (
          <div className="nv-list">
            {skills.map((s) => (
              <div key={s.name} className="nv-list-row">
                <div className="nv-grow">
                  <strong>{s.name}</strong>
                  <pre className="nv-small nv-plain-block">{s.content}</pre>
                </div>
                <button type="button" className="nv-btn" onClick={() => void deleteSkill(s.name)}>
                  Delete
                </button>
              </div>
            ))}
          </div>
        )}
      </div>
      <div className="nv-section">
        <label className="nv-check">
          <input type="checkbox" checked={sessionTools} onChange={(e) => void store.getState().setPrefs({ sessionTools: e.target.checked })} />
          <span>
            Let sessions look at their own project
            <small>
              Every session can read the other sessions in its project, search that project's past conversations, and read Norvanta's guide.
              With your consent it can also ask another project to do a task and attach apps other projects share. It cannot send to or create
              sessions in its own project — that stays with the orchestrator. Turning this off stops those tools at once, apps it attached
              included; turning it on reaches a session the next time it starts.
            </small>
          </span>
        </label>
      </div>
    </>
  );
}
