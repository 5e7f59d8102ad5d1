// The composer's autocomplete: slash commands at the start of the text (the built-in ones and the
// agent's own) and "@" references (files of the project, or in the orchestrator sessions of projects
// by name). Keeps the list, the selection and the waiting state; Escape hides it until the caret
// moves. Runs on the page's loop.
import { useEffect, useRef, useState } from "react";
import type { StoreApi } from "zustand/vanilla";
import type { HostPlatform } from "../../host/platform";
import type { AppStore } from "../../store/storeContext";
import { builtinCommands, type BuiltinCommand } from "./composerRules";
import { completionTrigger, rankCommands, type Trigger } from "./sessionRules";

export interface CompletionItem {
  key: string;
  label: string;
  hint: string;
  insert: string;
  builtin?: BuiltinCommand;
}

const LIMIT = 20;

export function useCompletion(store: StoreApi<AppStore>, host: HostPlatform, sessionId: string, text: string, caret: number | null) {
  const [items, setItems] = useState<CompletionItem[]>([]);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [selected, setSelected] = useState(0);
  const [hiddenAt, setHiddenAt] = useState<number | null>(null);
  const agentCommands = useRef<{ list: CompletionItem[]; live: boolean } | null>(null);
  const generation = useRef(0);
  const trigger: Trigger = caret === null ? null : completionTrigger(text, caret);
  const live = store.getState().sessions[sessionId]?.live ?? false;
  const key = trigger ? trigger.kind + ":" + trigger.query : "";

  useEffect(() => {
    if (caret !== hiddenAt) setHiddenAt(null);
  }, [caret, hiddenAt]);

  useEffect(() => {
    const gen = ++generation.current;
    setSelected(0);
    if (!trigger) {
      setItems([]);
      setWaiting(null);
      return;
    }
    const session = store.getState().sessions[sessionId];
    if (trigger.kind === "command") {
      const builtins: CompletionItem[] = (Object.keys(builtinCommands) as BuiltinCommand[]).map((name) => ({
        key: "builtin:" + name, label: "/" + name, hint: builtinCommands[name] + " — opens in app", insert: "", builtin: name,
      }));
      const show = (agent: CompletionItem[]) => setItems(rankCommands([...builtins, ...agent].map((i) => ({ ...i, name: i.label })), trigger.query).slice(0, LIMIT));
      const cached = agentCommands.current;
      if (cached && (cached.live || !live)) {
        show(cached.list);
        setWaiting(null);
        return;
      }
      show(cached?.list ?? []);
      setWaiting("Loading skills…");
      host.agents.commands(sessionId).then(
        (answer) => {
          const list = answer.commands.map((c) => {
            const name = c.name.replace(/^\//, "");
            return { key: "agent:" + name, label: "/" + name, hint: c.argumentHint || c.description, insert: "/" + name + " " };
          });
          agentCommands.current = { list, live };
          if (gen === generation.current) {
            show(list);
            setWaiting(null);
          }
        },
        () => {
          if (gen === generation.current) setWaiting(null);
        },
      );
      return;
    }
    if (session?.kind === "orchestrator") {
      const state = store.getState();
      const q = trigger.query.toLowerCase();
      const found = Object.values(state.sessions)
        .filter((s) => s.projectId && (state.projects[s.projectId]?.name ?? "").toLowerCase().includes(q))
        .slice(0, LIMIT)
        .map((s) => ({ key: "session:" + s.id, label: s.name, hint: state.projects[s.projectId!]?.name ?? "", insert: "@" + s.name + " " }));
      setItems(found);
      setWaiting(null);
      return;
    }
    if (!session?.projectId) {
      setItems([]);
      return;
    }
    setWaiting("Searching…");
    host.fs.search(session.projectId, trigger.query, LIMIT).then(
      (files) => {
        if (gen !== generation.current) return;
        setItems(files.slice(0, LIMIT).map((f) => ({ key: "file:" + f.path, label: f.path, hint: "", insert: "@" + f.path + " " })));
        setWaiting(null);
      },
      () => {
        if (gen !== generation.current) return;
        setItems([]);
        setWaiting(null);
      },
    );
    // The list depends on the trigger's kind and query only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, sessionId, live]);

  const shown = trigger !== null && hiddenAt === null && (items.length > 0 || waiting !== null);
  return {
    trigger,
    items: shown ? items : [],
    waiting: shown ? waiting : null,
    open: shown,
    selected: Math.min(selected, Math.max(0, items.length - 1)),
    move: (by: number) => setSelected((s) => (items.length === 0 ? 0 : (s + by + items.length) % items.length)),
    select: setSelected,
    hide: () => setHiddenAt(caret),
  };
}
