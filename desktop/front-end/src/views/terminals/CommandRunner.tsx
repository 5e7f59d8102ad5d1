// The command runner overlay of a project: its saved commands (add, name, remove), running,
// restarting and stopping them, and the chosen command's log. Closes on Escape (unless renaming),
// a click on the backdrop or "Close", after a 200 ms closing animation. Runs on the page's loop.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import type { ProjectCommand } from "../../protocol/projectRecords";
import type { AppStore } from "../../store/storeContext";
import { addCommand, relabelCommand, removeCommand, type CommandEdit } from "./commandList";
import { terminalTexts as t } from "./terminalTexts";
import { LogPane } from "./TerminalPanes";

export interface CommandRunnerProps {
  store: StoreApi<AppStore>;
  projectId: string;
  onClose(): void;
  /** The closing animation's length; tests pass 0. */
  closeMs?: number;
}

const noCommands: ProjectCommand[] = [];

export function CommandRunner({ store, projectId, onClose, closeMs = 200 }: CommandRunnerProps) {
  const platform = useStore(store, (s) => s.platform);
  const commands = useStore(store, (s) => s.projects[projectId]?.commands ?? noCommands);
  const runs = useStore(store, (s) => s.commandRuns[projectId]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [closing, setClosing] = useState(false);
  const [newCommand, setNewCommand] = useState("");
  const [newLabel, setNewLabel] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    void store.getState().loadCommandRuns(projectId);
  }, [store, projectId]);
  useEffect(() => () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
  }, []);

  const close = () => {
    if (closing) return;
    setClosing(true);
    closeTimer.current = setTimeout(onClose, closeMs);
  };
  const save = (edit: CommandEdit) => {
    if (!edit) return;
    if ("error" in edit) {
      setProblem(edit.error);
      return;
    }
    setProblem(null);
    void store.getState().setProjectCommands(projectId, edit.list);
  };
  const add = () => {
    const edit = addCommand(commands, newCommand, newLabel);
    save(edit);
    if (edit && "list" in edit) {
      setNewCommand("");
      setNewLabel("");
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.stopPropagation();
    if (renaming !== null) setRenaming(null);
    else close();
  };
  const run = chosen ? runs?.[chosen] : undefined;
  const chosenEntry = commands.find((c) => c.command === chosen);

  return (
    <div className={"qv-command-runner fixed inset-0 z-40 flex items-center justify-center" + (closing ? " qv-closing" : "")} onKeyDown={onKey}>
      <div className="absolute inset-0 bg-black/40" data-testid="command-runner-backdrop" onClick={close} />
      <div role="dialog" aria-label={t.commands} className="relative flex h-4/5 w-4/5 flex-col gap-2 rounded p-3">
        <header className="flex items-center">
          <h2 className="flex-1">{t.commands}</h2>
          <button type="button" onClick={close}>
            {t.close}
          </button>
        </header>
        <div className="flex min-h-0 flex-1 gap-3">
          <div className="flex w-72 flex-col gap-1">
            {commands.length === 0 && <p className="text-xs">{t.noCommands}</p>}
            <ul>
              {commands.map((c) => {
                const last = runs?.[c.command];
                return (
                  <li key={c.command} className="flex items-center gap-1" data-command={c.command}>
                    {renaming === c.command ? (
                      <input
                        autoFocus
                        defaultValue={c.label ?? ""}
                        placeholder={t.renamePlaceholder}
                        onBlur={(e) => {
                          setRenaming(null);
                          save(relabelCommand(commands, c.command, e.currentTarget.value));
                        }}
                        onKeyDown={(e) => {
                          if (e.key === "Enter") e.currentTarget.blur();
                        }}
                      />
                    ) : (
                      <button type="button" className="flex-1 text-left" onClick={() => setChosen(c.command)}>
                        {c.label && <span className="block">{c.label}</span>}
                        <code className="block truncate text-xs">{c.command}</code>
                      </button>
                    )}
                    {last && <span className="text-xs">{last.running ? "●" : t.lastExit(last.exitCode)}</span>}
                    <button type="button" onClick={() => setRenaming(c.command)}>
                      {c.label ? t.rename : t.name}
                    </button>
                    <button type="button" aria-label={"Remove " + c.command} onClick={() => save(removeCommand(commands, c.command))}>
                      ×
                    </button>
                  </li>
                );
              })}
            </ul>
            <input
              value={newCommand}
              placeholder={t.commandPlaceholder}
              onChange={(e) => setNewCommand(e.currentTarget.value)}
              onKeyDown={(e) => e.key === "Enter" && add()}
            />
            <input
              value={newLabel}
              placeholder={t.namePlaceholder}
              onChange={(e) => setNewLabel(e.currentTarget.value)}
              onKeyDown={(e) => e.key === "Enter" && add()}
            />
            <button type="button" onClick={add}>
              {t.add}
            </button>
            {problem && <p role="alert" className="text-xs">{problem}</p>}
          </div>
          {chosen && platform && (
            <div className="flex min-h-0 flex-1 flex-col gap-1">
              <div className="flex items-center gap-2">
                <button type="button" onClick={() => void store.getState().runCommand(projectId, chosen)}>
                  {run?.running ? t.restart : t.run}
                </button>
                {run?.running && (
                  <button type="button" onClick={() => void store.getState().stopCommand(projectId, chosen)}>
                    {t.stop}
                  </button>
                )}
                {chosenEntry?.label && <span>{chosenEntry.label}</span>}
                <code className="truncate text-xs">{chosen}</code>
              </div>
              <div className="min-h-0 flex-1">
                {run ? (
                  <LogPane key={run.runId} platform={platform} projectId={projectId} run={run} onNotice={(text) => store.setState({ toast: text })} />
                ) : (
                  <p className="text-xs">{t.notRunYet}</p>
                )}
              </div>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
