// The header's update line and the automatic apply when idle: readiness from the relaunch
// interface while an installed update waits for a restart, the typing tracker, the busy watch and
// the five-second look that applies the update once. Page's loop.
import { useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { Readiness } from "../../platform/context";
import { applyWaitReason, updateKind, type UpdateKind } from "./buildRules";

let lastTypedAt: number | null = null;
let tracking = false;

function isTypingTarget(t: EventTarget | null): boolean {
  if (!(t instanceof HTMLElement)) return false;
  if (t.isContentEditable || t.tagName === "TEXTAREA") return true;
  return t.tagName === "INPUT" && (t as HTMLInputElement).type !== "checkbox";
}

function trackTyping() {
  if (tracking) return;
  tracking = true;
  const note = (e: Event) => {
    if (isTypingTarget(e.target)) lastTypedAt = Date.now();
  };
  window.addEventListener("keydown", note, true);
  window.addEventListener("compositionupdate", note, true);
}

/** Readiness to relaunch while an installed update waits; null without the relaunch interface. */
export function useUpdateKind(): UpdateKind | null {
  const { relaunch } = usePlatform();
  const update = useApp((s) => s.update);
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const phase = update?.phase;
  useEffect(() => {
    setReadiness(null);
    if (phase !== "restart_required" || !relaunch) return;
    let live = true;
    relaunch.check().then((r) => live && setReadiness(r));
    return () => {
      live = false;
    };
  }, [phase, relaunch]);
  return update ? updateKind(update, readiness) : null;
}

export function UpdateLine() {
  const { store, relaunch, timings } = usePlatform();
  const update = useApp((s) => s.update);
  const kind = useUpdateKind();
  const [waiting, setWaiting] = useState<string | null>(null);
  const tried = useRef(false);
  const autoOn = !!update?.autoApply && update.phase === "restart_required";

  useEffect(() => {
    if (!autoOn || !relaunch) {
      setWaiting(null);
      return;
    }
    trackTyping();
    let busy: boolean | null = null;
    const decide = () => {
      if (kind?.kind !== "apply" || tried.current) return;
      const reason = applyWaitReason(busy, lastTypedAt, Date.now());
      setWaiting(reason);
      if (reason === null) {
        tried.current = true;
        void store.getState().applyUpdateNow();
      }
    };
    const stop = relaunch.watchBusy((b) => {
      busy = b;
      decide();
    });
    const timer = setInterval(decide, timings.applyCheckMs);
    return () => {
      stop();
      clearInterval(timer);
    };
  }, [autoOn, relaunch, kind?.kind, store, timings.applyCheckMs]);

  if (!update) return null;
  const latest = update.latest;
  if (update.phase === "updating") return <span className="nv-update-line">Updating…</span>;
  if (update.phase === "restart_required") {
    if (kind?.kind === "current") return null;
    if (kind?.kind === "apply") {
      const waitingNow = autoOn && waiting !== null;
      return (
        <span className="nv-update-line" data-testid="update-line">
          {latest ? latest + " installed" : "Update installed"}
          {waitingNow && <span className="nv-faint"> · applies when idle</span>}
          <button
            type="button"
            className="nv-button nv-primary nv-small"
            data-tooltip={
              waitingNow
                ? "Waiting because " + waiting + ". Apply now relaunches Norvanta; running agents and terminals keep going."
                : "Relaunches Norvanta into the new version; running agents and terminals keep going."
            }
            onClick={() => void store.getState().applyUpdateNow()}
          >
            Apply now
          </button>
        </span>
      );
    }
    return (
      <span className="nv-update-line" data-testid="update-line" data-tooltip={kind?.kind === "restart" ? kind.reason : undefined}>
        Restart Norvanta to finish updating{latest ? " to " + latest : ""}
      </span>
    );
  }
  if (update.phase === "failed") {
    return (
      <span className="nv-update-line nv-error" data-tooltip={update.error || "Something went wrong"}>
        Update failed
      </span>
    );
  }
  if (update.newer && latest) {
    return (
      <button
        type="button"
        className="nv-button nv-small"
        data-testid="update-line"
        data-tooltip={"Install " + latest + ". Nothing restarts until you apply it."}
        onClick={() => void store.getState().applyUpdate()}
      >
        Update to {latest}
      </button>
    );
  }
  return null;
}
