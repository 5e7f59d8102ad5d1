// The command runner overlay of a project: its saved commands (add, name, remove), running,
// restarting and stopping them, and the chosen command's log. Closes on Escape (unless renaming),
// a click on the backdrop or "Close", after a 200 ms closing animation. Runs on the page's loop.
import { useEffect, useRef, useState } from "react";
import type { StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import type { ProjectCommand } from "../../protocol/projectRecords";
import type { AppStore } from "../../store/storeContext";
import { addCommand, relabelCommand, removeCommand, type CommandEdit } from "./commandList";
import { terminalTexts as t } from "./terminalTexts";
import { Modal } from "../layout/Modal";
import { LogPane } from "./TerminalPanes";
import "./commandRunner.css";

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
  // Escape while renaming only ends the renaming; otherwise it, the backdrop and "Close" close.
  const onEscape = () => {
    if (renaming !== null) setRenaming(null);
    else close();
  };
  const run = chosen ? runs?.[chosen] : undefined;
  const chosenEntry = commands.find((c) => c.command === chosen);

  return (
    <Modal
      label={t.commands}
      onClose={onEscape}
      className={"nv-runner" + (closing ? " nv-closing" : "")}
      backdropClassName={"nv-runner-backdrop" + (closing ? " nv-closing" : "")}
      backdropTestId="command-runner-backdrop"
      testId="command-runner"
    >
      <header className="nv-runner-head">
        <h2>{t.commands}</h2>
        <button type="button" className="nv-runner-button" onClick={close}>
          {t.close}
        </button>
      </header>
      <div className="nv-runner-body">
        <div className="nv-runner-list">
          {commands.length === 0 && <p className="nv-runner-empty">{t.noCommands}</p>}
          <ul>
            {commands.map((c) => {
              const last = runs?.[c.command];
              return (
                <li key={c.command} className={"nv-runner-row" + (chosen === c.command ? " nv-chosen" : "")} data-command={c.command}>
                  {renaming === c.command ? (
                    <input
                      autoFocus
                      className="nv-runner-field"
                      aria-label={t.renamePlaceholder}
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
                    <button type="button" className="nv-runner-pick" onClick={() => setChosen(c.command)}>
                      {c.label && <span className="nv-runner-label">{c.label}</span>}
                      <code>{c.command}</code>
                    </button>
                  )}
                  {last && <span className="nv-runner-state">{last.running ? "●" : t.lastExit(last.exitCode)}</span>}
                  <button type="button" className="nv-runner-button" onClick={() => setRenaming(c.command)}>
                    {c.label ? t.rename : t.name}
                  </button>
                  <button type="button" className="nv-runner-button" aria-label={"Remove " + c.command} onClick={() => save(removeCommand(commands, c.command))}>
                    ×
                  </button>
                </li>
              );
            })}
          </ul>
          <div className="nv-runner-add">
            <input
              className="nv-runner-field"
              aria-label={t.commandPlaceholder}
              value={newCommand}
              placeholder={t.commandPlaceholder}
              onChange={(e) => setNewCommand(e.currentTarget.value)}
              onKeyDown={(e) => e.key === "Enter" && add()}
            />
            <input
              className="nv-runner-field"
              aria-label={t.namePlaceholder}
              value={newLabel}
              placeholder={t.namePlaceholder}
              onChange={(e) => setNewLabel(e.currentTarget.value)}
              onKeyDown={(e) => e.key === "Enter" && add()}
            />
            <button type="button" className="nv-runner-button nv-primary" onClick={add}>
              {t.add}
            </button>
          </div>
          {problem && <p role="alert" className="nv-runner-problem">{problem}</p>}
        </div>
        {chosen && platform && (
          <div className="nv-runner-log">
            <div className="nv-runner-log-head">
              <button type="button" className="nv-runner-button nv-primary" onClick={() => void store.getState().runCommand(projectId, chosen)}>
                {run?.running ? t.restart : t.run}
              </button>
              {run?.running && (
                <button type="button" className="nv-runner-button" onClick={() => void store.getState().stopCommand(projectId, chosen)}>
                  {t.stop}
                </button>
              )}
              {chosenEntry?.label && <span className="nv-runner-label">{chosenEntry.label}</span>}
              <code>{chosen}</code>
            </div>
            <div className="nv-runner-log-body">
              {run ? (
                <LogPane key={run.runId} platform={platform} projectId={projectId} run={run} onNotice={(text) => store.setState({ toast: text })} />
              ) : (
                <p className="nv-runner-empty">{t.notRunYet}</p>
              )}
            </div>
          </div>
        )}
      </div>
    </Modal>
  );
}
