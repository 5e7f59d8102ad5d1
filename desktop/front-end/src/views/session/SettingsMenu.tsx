// The session settings button and menu: model, effort, verbosity, speed and permissions, each pick
// saved at once and applied from the next turn; the menu stays open until a click outside or
// Escape (with a short closing animation). The built-in model command opens it. Page's loop.
import { useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { SessionSummary } from "../../store/sessionSummary";
import { presets, settingsLabel, type ModelChoice } from "./sessionRules";
import { useLayer } from "../layout/layers";

const CLOSE_MS = 200;

function Choice({ label, hint, on, pick }: { label: string; hint?: string; on: boolean; pick(): void }) {
  return (
    <button type="button" role="menuitemradio" aria-checked={on} className="nv-choice-row" onClick={pick}>
      <span className="nv-check-mark">{on ? "✓" : ""}</span>
      <span>{label}</span>
      {hint && <small>{hint}</small>}
    </button>
  );
}

export function SettingsMenu({ session, onOpenChange }: { session: SessionSummary; onOpenChange?(open: boolean): void }) {
  const { store, host } = usePlatform();
  const request = useApp((s) => s.settingsMenuRequest);
  const [models, setModels] = useState<ModelChoice[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const [verbosities, setVerbosities] = useState<string[]>([]);
  const [open, setOpen] = useState(false);
  const [closing, setClosing] = useState(false);
  useLayer(open);
  const box = useRef<HTMLDivElement>(null);
  const machine = session.machine ?? undefined;

  useEffect(() => {
    let live = true;
    host.agents.models(session.tool, machine).then(
      (a) => {
        if (!live) return;
        if (a.supported) {
          setModels(a.models.map((m) => ({ id: m.id, label: m.label, efforts: m.efforts, tiers: m.tiers ?? [] })));
          setFailure(null);
        } else {
          setModels([]);
          setFailure(a.reason ?? "not supported");
        }
      },
      (e: unknown) => {
        if (!live) return;
        setModels([]);
        setFailure(errorMessage(e));
      },
    );
    host.agents.capabilities(session.tool, machine).then((c) => live && setVerbosities(c.verbosities ?? []), () => {});
    return () => {
      live = false;
    };
  }, [host, session.tool, machine, session.live]);

  const show = (on: boolean) => {
    if (on) {
      setClosing(false);
      setOpen(true);
      onOpenChange?.(true);
    } else if (open && !closing) {
      setClosing(true);
      setTimeout(() => {
        setOpen(false);
        setClosing(false);
        onOpenChange?.(false);
      }, CLOSE_MS);
    }
  };
  const showRef = useRef(show);
  showRef.current = show;

  useEffect(() => {
    if (request && request.sessionId === session.id) showRef.current(true);
  }, [request, session.id]);

  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => !box.current?.contains(e.target as Node) && showRef.current(false);
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        showRef.current(false);
      }
    };
    document.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [open]);

  const list = [...models];
  if (session.model !== null && !list.some((m) => m.id === session.model)) list.push({ id: session.model, label: session.model, efforts: [], tiers: [] });
  const current = list.find((m) => m.id === session.model);
  const save = (change: Parameters<ReturnType<typeof store.getState>["updateSessionSettings"]>[1]) => void store.getState().updateSessionSettings(session.id, change);
  const label = settingsLabel(session, list);

  return (
    <div className="nv-settings-anchor" ref={box}>
      <button
        type="button"
        className="nv-footer-button"
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid="session-settings"
        data-tooltip={failure ? "Could not load models: " + failure : "Model, effort, permissions — applies from the next turn"}
        onClick={() => show(!open)}
      >
        {label}
      </button>
      {open && (
        <div className={"nv-popover nv-settings-menu" + (closing ? " nv-closing" : "")} role="menu" aria-label="Session settings">
          <p className="nv-menu-head">Model</p>
          {!list.some((m) => m.id === "default") && <Choice label="Default" on={session.model === null} pick={() => save({ model: null, effort: null, serviceTier: null })} />}
          {list.map((m) => (
            <Choice key={m.id} label={m.label} on={session.model === m.id} pick={() => save({ model: m.id, effort: null, serviceTier: null })} />
          ))}
          {current && current.efforts.length > 0 && (
            <>
              <p className="nv-menu-head">Effort</p>
              <Choice label="Default" on={session.effort === null} pick={() => save({ effort: null })} />
              {current.efforts.map((e) => (
                <Choice key={e} label={e} on={session.effort === e} pick={() => save({ effort: e })} />
              ))}
            </>
          )}
          {verbosities.length > 0 && (
            <>
              <p className="nv-menu-head" data-tooltip="How long answers run — shorter arrives sooner.">
                Verbosity <small>How long answers run — shorter arrives sooner.</small>
              </p>
              <Choice label="Default" on={session.verbosity === null} pick={() => save({ verbosity: null })} />
              {verbosities.map((v) => (
                <Choice key={v} label={v} on={session.verbosity === v} pick={() => save({ verbosity: v })} />
              ))}
            </>
          )}
          {current && current.tiers.length > 0 && (
            <>
              <p className="nv-menu-head">
                Speed <small>Faster answers spend more of your usage.</small>
              </p>
              <Choice label="Default" on={session.serviceTier === null} pick={() => save({ serviceTier: null })} />
              {current.tiers.map((t) => (
                <Choice key={t.id} label={t.name} hint={t.description} on={session.serviceTier === t.id} pick={() => save({ serviceTier: t.id })} />
              ))}
            </>
          )}
          <p className="nv-menu-head">Permissions</p>
          {presets.map((p) => (
            <Choice key={p.id} label={p.label} hint={p.hint} on={session.permissionPreset === p.id} pick={() => save({ permissionPreset: p.id })} />
          ))}
        </div>
      )}
    </div>
  );
}
