// The orchestrator screen: its proposals, its conversation, and while it has none the suggestions
// and the input that starts it. Runs on the page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { invoke } from "../../desktop/bridge";
import { errorMessage } from "../../host/hostCallError";
import { SessionView } from "../session/SessionView";

const SUGGESTIONS = ["Create a project for me.", "What can you do as the orchestrator?", "How do I run and watch several sessions at once?"];

function Suggestions({ onAsk, disabled }: { onAsk(text: string): void; disabled: boolean }) {
  const { store } = usePlatform();
  const connection = useApp((s) => s.connection);
  const waking = useApp((s) => s.orchestratorWaking);
  const pickFolder = async () => {
    try {
      const path = await invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false, title: "Choose project directory" } });
      if (typeof path !== "string" || path === "") return;
      const project = await store.getState().addProject(path);
      store.getState().openNewSession(project.id);
    } catch (e) {
      store.getState().setToast("Could not add project: " + errorMessage(e));
    }
  };
  return (
    <div className="nv-suggestions">
      <p>This is your <strong>orchestrator</strong>. Ask it anything about this app or your sessions — try one:</p>
      <div className="nv-suggestion-list">
        {SUGGESTIONS.map((s) => (
          <button key={s} type="button" className="nv-suggestion" disabled={disabled} onClick={() => onAsk(s)}>{s}</button>
        ))}
      </div>
      {waking && <p className="nv-muted" role="status">Starting the orchestrator…</p>}
      {connection === "connecting" && <p className="nv-muted" role="status">Connecting to the agent host…</p>}
      {connection === "disconnected" && <p className="nv-error" role="status">Not connected to the agent host — nothing can start until it is back.</p>}
      <button type="button" className="nv-link" disabled={disabled} onClick={() => void pickFolder()}>…or just pick a folder to start a session</button>
    </div>
  );
}

function Proposals() {
  const { store } = usePlatform();
  const skills = useApp((s) => s.skillProposals);
  const mcps = useApp((s) => s.mcpProposals);
  useEffect(() => {
    void store.getState().refreshSkillProposals();
    void store.getState().refreshMcpProposals();
  }, [store]);
  if (skills.length === 0 && mcps.length === 0) return null;
  return (
    <div className="nv-proposals">
      {skills.map((p) => (
        <div key={"s" + p.name} className="nv-proposal" role="group">
          <div><strong>Orchestrator proposes skill {p.name}</strong>{p.why && <p className="nv-muted">{p.why}</p>}</div>
          <button type="button" className="nv-primary" onClick={() => void store.getState().resolveSkillProposal(p.name, true)}>Save &amp; restart</button>
          <button type="button" onClick={() => void store.getState().resolveSkillProposal(p.name, false)}>Dismiss</button>
        </div>
      ))}
      {mcps.map((p) => (
        <div key={"m" + p.name} className="nv-proposal" role="group">
          <div><strong>Orchestrator asks to install MCP server {p.name}</strong>{p.why && <p className="nv-muted">{p.why}</p>}</div>
          <button type="button" className="nv-primary" onClick={() => void store.getState().resolveMcpProposal(p.name, true)}>Install &amp; restart</button>
          <button type="button" onClick={() => void store.getState().resolveMcpProposal(p.name, false)}>Dismiss</button>
        </div>
      ))}
    </div>
  );
}

export function OrchestratorScreen() {
  const { store } = usePlatform();
  const id = useApp((s) => s.orchestratorId);
  const empty = useApp((s) => (id ? (s.chat[id]?.length ?? 0) === 0 : true));
  const connected = useApp((s) => s.connection === "connected");
  const waking = useApp((s) => s.orchestratorWaking);
  const modifierEnter = useApp((s) => s.prefs.sendWithModifierEnter);
  const [text, setText] = useState("");
  const disabled = !connected || waking;
  const ask = async (value: string) => {
    if (value.trim() === "" || disabled) return;
    setText("");
    const ok = await store.getState().askOrchestrator(value);
    if (!ok) setText((now) => (now === "" ? value : now));
  };
  if (id) {
    return (
      <section className="nv-main nv-orchestrator-screen" data-slot="orchestrator">
        <Proposals />
        <div className="nv-orchestrator-session">
          <SessionView sessionId={id} />
          {empty && <div className="nv-suggestions-float"><Suggestions onAsk={(t) => void ask(t)} disabled={disabled} /></div>}
        </div>
      </section>
    );
  }
  return (
    <section className="nv-main nv-orchestrator-screen nv-orchestrator-start" data-slot="orchestrator">
      <Proposals />
      <div className="nv-orchestrator-intro">
        <Suggestions onAsk={(t) => void ask(t)} disabled={disabled} />
        <textarea
          className="nv-orchestrator-input"
          aria-label="Ask the orchestrator"
          placeholder="Ask the orchestrator anything…"
          value={text}
          disabled={disabled}
          rows={3}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey) return;
            const modifier = e.ctrlKey || e.metaKey;
            if (modifierEnter ? modifier : !modifier) {
              e.preventDefault();
              void ask(text);
            }
          }}
        />
      </div>
    </section>
  );
}
