// The build bar above the main layout: which build the agent host and the keeper run, the switch
// to this window's build (with its confirmation), the keeper restart, and the one automatic switch
// per page. Follows `host_build` and every "host-build" event. Page's loop.
import { useEffect, useRef, useState } from "react";
import { invoke, listen } from "../../desktop/bridge";
import { useApp } from "../../platform/context";
import { Modal } from "../layout/Modal";
import {
  autoSwitchDecision,
  barState,
  otherText,
  readSnapshot,
  restartConsequence,
  switchButtonText,
  switchConsequences,
  type BarMemory,
  type BuildSnapshot,
} from "./buildRules";
import { errorMessage } from "../../host/hostCallError";


/** The latest build snapshot: `host_build` once, then every "host-build" event. `onEach` sees every
 * snapshot as it arrives, also those a later one replaces before the page draws. */
export function useBuildSnapshot(onEach?: (s: BuildSnapshot | null) => void): BuildSnapshot | null {
  const [snapshot, setSnapshot] = useState<BuildSnapshot | null>(null);
  const each = useRef(onEach);
  each.current = onEach;
  useEffect(() => {
    let live = true;
    let heard = false;
    let stop: (() => void) | undefined;
    listen("host-build", (e) => {
      heard = true;
      if (!live) return;
      const next = readSnapshot(e.payload);
      each.current?.(next);
      setSnapshot(next);
    }).then(
      (u) => (live ? (stop = u) : u()),
      () => {},
    );
    invoke("host_build").then(
      (s) => live && !heard && setSnapshot(readSnapshot(s)),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return snapshot;
}

export function BuildBar() {
  const [memory, setMemory] = useState<BarMemory>({ dismissed: false, dismissedSwap: null, restarting: false });
  // A snapshot on which both run this build ends a dismissal and a restart, even when the next
  // snapshot arrives before the page draws this one.
  const snapshot = useBuildSnapshot((s) => {
    if (s?.sameBuild === true && s.keeperSameBuild !== false) {
      setMemory((m) => (m.dismissed || m.restarting ? { ...m, dismissed: false, restarting: false } : m));
    }
  });
  const autoApply = useApp((s) => s.update?.autoApply ?? false);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"switch" | "restart" | null>(null);
  const decided = useRef(false);

  const callSwitch = () => {
    invoke("switch_host_build").catch((e) => setError(errorMessage(e)));
  };

  useEffect(() => {
    const decision = autoSwitchDecision(snapshot, memory, decided.current, autoApply);
    if (decision === "none" || decision === "wait") return;
    decided.current = true;
    if (decision === "dialog") setDialog("switch");
    else callSwitch();
  }, [snapshot, memory, autoApply]);

  const state = barState(snapshot, memory);
  const rememberSwap = () => {
    const started = snapshot?.swap?.startedAt;
    return started !== undefined && state.kind !== "none" ? started : memory.dismissedSwap;
  };

  const switchByHand = () => {
    setError(null);
    setMemory((m) => ({ ...m, dismissedSwap: rememberSwap() }));
    if (snapshot && switchConsequences(snapshot).confirm) setDialog("switch");
    else callSwitch();
  };
  const dismiss = () => {
    setError(null);
    setMemory((m) => ({ ...m, dismissed: true, dismissedSwap: rememberSwap() }));
  };
  const restart = () => {
    setDialog(null);
    setMemory((m) => ({ ...m, restarting: true }));
    invoke("restart_keeper").catch((e) => {
      setMemory((m) => ({ ...m, restarting: false }));
      setError(errorMessage(e));
    });
  };

  let text = "";
  let tip = "";
  if (state.kind === "other" && snapshot) ({ text, tip } = otherText(snapshot, state.who, state.older));
  else if (state.kind !== "none" && state.kind !== "other") ({ text, tip } = state);
  const button = switchButtonText(state);
  const busyNow = state.kind === "switching" || memory.restarting;

  return (
    <>
      {(state.kind !== "none" || error !== null) && (
        <div
          className={"nv-build-bar nv-build-" + state.kind}
          role={state.kind === "failed" ? "alert" : "status"}
          data-testid="build-bar"
          data-kind={state.kind}
          data-drag-region
        >
          {state.kind === "switching" && <span className="nv-spinner" aria-hidden="true" />}
          {text !== "" && (
            <span id="host-build-text" className="nv-build-text" data-tooltip={tip || undefined}>
              {text}
            </span>
          )}
          {error !== null && <span className="nv-error nv-build-error">{error}</span>}
          <span className="nv-spacer" />
          {button !== null && (
            <button type="button" className="nv-button nv-primary" onClick={switchByHand}>
              {button}
            </button>
          )}
          {state.kind === "keeper_later" && !memory.restarting && (
            <button type="button" className="nv-button" data-tooltip={restartConsequence} onClick={() => setDialog("restart")}>
              Restart completely
            </button>
          )}
          {!busyNow && state.kind !== "none" && (
            <button type="button" className="nv-button nv-quiet" onClick={dismiss}>
              {state.kind === "other" ? "Not now" : "Dismiss"}
            </button>
          )}
        </div>
      )}
      {dialog === "switch" && snapshot && (
        <Modal label="Switch the agent host to this window's build?" onClose={() => setDialog(null)} testId="switch-dialog">
          <h2>Switch the agent host to this window's build?</h2>
          <p>{switchConsequences(snapshot).loses}</p>
          <div className="nv-buttons">
            {/* The first focus goes to the safe choice: Switch only when it keeps the agents. */}
            <button type="button" className="nv-button" data-autofocus={snapshot.keepsAgents ? undefined : true} onClick={() => setDialog(null)}>
              Cancel
            </button>
            <button
              type="button"
              data-autofocus={snapshot.keepsAgents ? true : undefined}
              className={"nv-button " + (snapshot.keepsAgents ? "nv-primary" : "nv-danger")}
              onClick={() => {
                setDialog(null);
                callSwitch();
              }}
            >
              Switch
            </button>
          </div>
        </Modal>
      )}
      {dialog === "restart" && (
        <Modal label="Restart Norvanta completely?" onClose={() => setDialog(null)} testId="restart-dialog">
          <h2>Restart Norvanta completely?</h2>
          <p>
            The background keeper that holds the agents is on an older build and could not move to this one by itself. Restarting it now starts it on
            this build.
          </p>
          <p>{restartConsequence}</p>
          <div className="nv-buttons">
            <button type="button" className="nv-button" data-autofocus onClick={() => setDialog(null)}>
              Not now
            </button>
            <button type="button" className="nv-button nv-danger" onClick={restart}>
              Restart completely
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}
