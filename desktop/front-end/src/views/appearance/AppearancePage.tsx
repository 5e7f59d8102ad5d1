// The appearance page: theme mode and the theme of each side, the accent, custom theme files (copy,
// import, edit, open, show, delete) with their problems and the urgency check, typography, and the
// views' behaviour switches. Runs on the page's loop.
import { useEffect, useMemo, useState } from "react";
import { fontList } from "./appearance";
import { useApp, usePlatform } from "../../platform/context";
import { shortcutLabel } from "../../platform/desktop";
import { invoke } from "../../desktop/bridge";
import { errorMessage } from "../../host/hostCallError";
import { TEXT_SIZES, type Prefs, type ThemeFile } from "../../protocol/settingsRecords";
import { URGENCY_BREAKS } from "./contrast";
import { PRESETS, presetById, resolveSide, shownSide, systemPrefersDark } from "./theme";
import { browserSupports, invalidTokenLines, isHexColour, validTokens } from "./themeTokens";
import { ThemeEditor } from "./ThemeEditor";
import { checkUrgency } from "./urgencyCheck";

const DEFAULT_ACCENT = "#6ea8fe";
const MODES: [Prefs["themeMode"], string][] = [["dark", "Dark"], ["light", "Light"], ["system", "Follow system"]];
const LINE_HEIGHTS: [Prefs["lineHeight"], string][] = [["compact", "Compact"], ["normal", "Normal"], ["relaxed", "Relaxed"]];
const BODY_FONTS = ["Inter", "Helvetica Neue", "Avenir Next", "IBM Plex Sans", "Pretendard"];
const CODE_FONTS = ["SF Mono", "Menlo", "JetBrains Mono", "Fira Code", "Cascadia Code", "IBM Plex Mono", "Source Code Pro"];

function SideChoice({ side, files }: { side: "dark" | "light"; files: ThemeFile[] }) {
  const { store } = usePlatform();
  const prefs = useApp((s) => s.prefs);
  const id = side === "dark" ? prefs.themeDark : prefs.themeLight;
  const choices = [
    ...PRESETS.filter((p) => p.base === side).map((p) => ({ id: p.id, name: p.name })),
    ...files.filter((f) => f.base === side).map((f) => ({ id: f.id, name: f.name })),
  ];
  const resolved = resolveSide(id, side, files);
  const inList = choices.some((c) => c.id === id);
  return (
    <label className="nv-field">
      <span>{side === "dark" ? "Dark theme" : "Light theme"}</span>
      <select
        data-testid={"theme-" + side}
        value={inList ? id : "__current"}
        onChange={(e) => void store.getState().setPrefs(side === "dark" ? { themeDark: e.target.value } : { themeLight: e.target.value })}
      >
        {!inList && <option value="__current">{resolved.name + (resolved.base !== side ? ` (no ${side} theme yet)` : "")}</option>}
        {choices.map((c) => (
          <option key={c.id} value={c.id}>
            {c.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function FileProblems({ file, raw }: { file: ThemeFile; raw: ThemeFile | undefined }) {
  const supports = browserSupports();
  const broken = raw?.broken === true;
  const findings = useMemo(() => (broken ? [] : checkUrgency(file.base, file.tokens, supports)), [broken, file, supports]);
  const lines = [
    ...(broken ? ["The file cannot be read as a theme, so the last version that could is still showing."] : []),
    ...(raw?.problems ?? file.problems),
    ...invalidTokenLines(file.tokens, supports),
  ];
  if (lines.length === 0 && findings.length === 0) return null;
  return (
    <div className="nv-problem" data-testid="theme-problems">
      {lines.map((l, i) => (
        <p key={i}>{l}</p>
      ))}
      {findings.length > 0 && (
        <>
          <p>{URGENCY_BREAKS}</p>
          <ul>
            {findings.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function ThemeSection() {
  const { host, store, desktop } = usePlatform();
  const prefs = useApp((s) => s.prefs);
  const files = useApp((s) => s.themeFiles);
  const [raw, setRaw] = useState<ThemeFile[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const act = store.getState();
  const toast = (text: string) => act.setToast(text);
  // The store shows a broken file's last good version; the host's own answer says which are broken.
  useEffect(() => {
    host.themes.list().then(setRaw, () => {});
  }, [host, files]);
  useEffect(() => {
    void store.getState().refreshThemes();
  }, [store]);
  const customise = async () => {
    const side = shownSide(prefs.themeMode, systemPrefersDark());
    const current = resolveSide(side === "dark" ? prefs.themeDark : prefs.themeLight, side, files);
    const file = files.find((f) => f.id === current.id && !f.broken);
    const tokens = file ? validTokens(file.tokens, browserSupports()) : { ...presetById(current.preset)!.tokens };
    try {
      const made = await host.themes.save(null, { name: (current.name + " copy").slice(0, 80), base: current.base, tokens });
      await act.refreshThemes();
      await act.setPrefs(side === "dark" ? { themeDark: made.id } : { themeLight: made.id });
      setEditing(made.id);
    } catch (e) {
      toast("Could not create the theme file: " + errorMessage(e));
    }
  };
  const importTheme = async () => {
    let path: string | null;
    try {
      path = await invoke<string | null>("plugin:dialog|open", {
        options: { title: "Import a theme", directory: false, multiple: false, filters: [{ name: "Theme", extensions: ["json"] }] },
      });
    } catch (e) {
      toast("Could not import that theme: " + errorMessage(e));
      return;
    }
    if (!path) return;
    try {
      const file = await host.themes.importFile(path);
      toast(`Imported “${file.name}”`);
    } catch (e) {
      toast("Could not import that theme: " + errorMessage(e));
    }
    await act.refreshThemes();
  };
  const openFile = async (id: string) => {
    try {
      const { path } = await host.client.call("themes.resolve", { id });
      await invoke("open_in_ide", { path });
    } catch (e) {
      toast("Could not open it: " + errorMessage(e));
    }
  };
  const show = async (id: string) => {
    try {
      const r = await host.themes.reveal(id);
      if (!r.supported) toast(r.reason ?? `Could not show it in ${desktop.fileManagerName}`);
    } catch {
      toast(`Could not show it in ${desktop.fileManagerName}`);
    }
  };
  const remove = async (id: string) => {
    try {
      const r = await host.themes.remove(id);
      if (!r.supported) {
        toast(r.reason ?? "Could not move the theme to the trash");
        return;
      }
    } catch {
      toast("Could not move the theme to the trash");
      return;
    }
    if (editing === id) setEditing(null);
    const fallback: Partial<Prefs> = {};
    if (prefs.themeDark === id) fallback.themeDark = "dark";
    if (prefs.themeLight === id) fallback.themeLight = "light";
    if (Object.keys(fallback).length > 0) await act.setPrefs(fallback);
    await act.refreshThemes();
  };
  const accentOn = prefs.accent !== null;
  return (
    <>
      <p className="nv-lead">
        Theme. Custom themes are files you can also edit by hand or ask an agent to write; changes show up as soon as the file is saved.
      </p>
      <div className="nv-segments" role="group" aria-label="Theme mode">
        {MODES.map(([mode, label]) => (
          <button key={mode} type="button" aria-pressed={prefs.themeMode === mode} onClick={() => void act.setPrefs({ themeMode: mode })}>
            {label}
          </button>
        ))}
      </div>
      <div className="nv-form" style={{ background: "transparent", border: "none", padding: 0 }}>
        <SideChoice side="dark" files={files} />
        <SideChoice side="light" files={files} />
      </div>
      <label className="nv-check">
        <input type="checkbox" checked={accentOn} onChange={(e) => void act.setPrefs({ accent: e.target.checked ? DEFAULT_ACCENT : null })} />
        <span>
          Accent colour{" "}
          <input
            type="color"
            aria-label="Accent colour value"
            value={isHexColour(prefs.accent) ? prefs.accent : DEFAULT_ACCENT}
            onChange={(e) => void act.setPrefs({ accent: e.target.value })}
          />
          <small>Colours focus, selection, the working orbit and checked boxes. Never the white of something waiting for you.</small>
        </span>
      </label>
      <div className="nv-btn-row">
        <button type="button" className="nv-btn" onClick={() => void customise()}>
          Customise…
        </button>
        <button type="button" className="nv-btn" onClick={() => void importTheme()}>
          Import…
        </button>
        <span className="nv-small">Customise copies the theme showing now into a file of your own.</span>
      </div>
      {files.length > 0 && (
        <div className="nv-list" data-testid="theme-files">
          {files.map((f) => {
            const rawFile = raw.find((r) => r.id === f.id);
            return (
              <div key={f.id} className="nv-machine" data-theme-file={f.id}>
                <div className="nv-machine-head">
                  <strong>{f.name}</strong>
                  <span className="nv-pill">{f.base}</span>
                  <span className="nv-spacer" />
                  <div className="nv-btn-row">
                    <button type="button" className="nv-btn" onClick={() => setEditing(editing === f.id ? null : f.id)}>
                      {editing === f.id ? "Close" : "Edit"}
                    </button>
                    <button type="button" className="nv-btn" onClick={() => void openFile(f.id)}>
                      Open file
                    </button>
                    <button type="button" className="nv-btn" onClick={() => void show(f.id)}>
                      Show in {desktop.fileManagerName}
                    </button>
                    <button type="button" className="nv-btn" onClick={() => void remove(f.id)}>
                      Delete
                    </button>
                  </div>
                </div>
                <FileProblems file={f} raw={rawFile} />
                {editing === f.id && <ThemeEditor file={f} broken={rawFile?.broken === true && f.broken} />}
              </div>
            );
          })}
        </div>
      )}
    </>
  );
}

function FontChoice({ which }: { which: "bodyFont" | "codeFont" }) {
  const { store } = usePlatform();
  const value = useApp((s) => s.prefs[which]);
  const fonts = which === "bodyFont" ? BODY_FONTS : CODE_FONTS;
  const [other, setOther] = useState(value !== "" && !fonts.includes(value));
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const save = (name: string) => void store.getState().setPrefs({ [which]: name });
  const commit = () => {
    const name = text.trim().slice(0, 200);
    if (name === value) return;
    if (name !== "" && typeof CSS !== "undefined" && !CSS.supports("font-family", fontList(name))) return;
    save(name);
  };
  const sample = which === "bodyFont" ? "The quick brown fox · 다람쥐 헌 쳇바퀴에 타고파" : "git commit -m 'fix' 0O 1lI {}";
  return (
    <div className="nv-field">
      <span>{which === "bodyFont" ? "Body font" : "Code font"}</span>
      <div className="nv-btn-row">
        <select
          value={other ? "__other" : value}
          onChange={(e) => {
            if (e.target.value === "__other") setOther(true);
            else {
              setOther(false);
              save(e.target.value);
            }
          }}
        >
          <option value="">{which === "bodyFont" ? "System (default)" : "System monospace (default)"}</option>
          {fonts.map((f) => (
            <option key={f} value={f}>
              {f}
            </option>
          ))}
          <option value="__other">Other…</option>
        </select>
        {other && (
          <input
            className="nv-input"
            maxLength={200}
            placeholder={which === "bodyFont" ? "Font name, e.g. Inter" : "Font name, e.g. Iosevka"}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onBlur={commit}
            onKeyDown={(e) => e.key === "Enter" && commit()}
          />
        )}
      </div>
      <div className="nv-sample" style={{ fontFamily: which === "bodyFont" ? "var(--font-sans)" : "var(--font-mono)" }}>
        {sample}
      </div>
    </div>
  );
}

function TypographySection() {
  const { store } = usePlatform();
  const prefs = useApp((s) => s.prefs);
  const act = store.getState();
  return (
    <div className="nv-section">
      <h4>Typography</h4>
      <p>Text size for the whole app.</p>
      <div className="nv-size-choices">
        {TEXT_SIZES.map((size) => (
          <button
            key={size}
            type="button"
            data-tooltip={size === 1 ? "Default" : Math.round(size * 100) + "%"}
            aria-pressed={prefs.textSize === size}
            onClick={() => void act.setPrefs({ textSize: size })}
          >
            <span style={{ fontSize: size + "rem" }}>가Aa</span>
          </button>
        ))}
      </div>
      <p className="nv-small">Applies immediately and is remembered.</p>
      <div className="nv-form" style={{ background: "transparent", border: "none", padding: 0 }}>
        <FontChoice which="bodyFont" />
        <FontChoice which="codeFont" />
      </div>
      <div className="nv-field">
        <span>Line height</span>
        <div className="nv-segments" role="group" aria-label="Line height">
          {LINE_HEIGHTS.map(([lh, label]) => (
            <button key={lh} type="button" aria-pressed={prefs.lineHeight === lh} onClick={() => void act.setPrefs({ lineHeight: lh })}>
              {label}
            </button>
          ))}
        </div>
      </div>
      <p className="nv-small">
        The app’s own fonts stay behind the one you pick, so a font that is not installed, or one without Korean, falls back to them. Line height
        applies to replies and code blocks; the code viewer and diffs keep their fixed rows.
      </p>
    </div>
  );
}

function BehaviourSection() {
  const { store, desktop } = usePlatform();
  const fold = useApp((s) => s.foldComposer);
  const grid = useApp((s) => s.spinGrid);
  const icon = useApp((s) => s.spinSessionIcon);
  const modEnter = useApp((s) => s.prefs.sendWithModifierEnter);
  const act = store.getState();
  return (
    <div className="nv-section">
      <h4>Behaviour</h4>
      <label className="nv-check">
        <input type="checkbox" checked={fold} onChange={(e) => act.setFoldComposer(e.target.checked)} />
        <span>
          Fold the message box in the grid and on project screens
          <small>It rests as a card peeking from the bottom and rises over the conversation when you reach for it. Off keeps it open, as before.</small>
        </span>
      </label>
      <label className="nv-check">
        <input type="checkbox" checked={modEnter} onChange={(e) => void act.setPrefs({ sendWithModifierEnter: e.target.checked })} />
        <span>
          Send with {shortcutLabel(desktop.shortcutKeys, "mod", "Enter")}
          <small>
            Enter then writes a new line instead of sending, which is what you want when a prompt runs to several paragraphs. Shift+Enter writes a
            new line either way.
          </small>
        </span>
      </label>
      <p>Spinning mark while a session is working</p>
      <p className="nv-small">
        Turning it off does not hide the mark — it stops moving and stays a bright grey. Motion that never stops holds the display at full
        refresh: measured, turning both off took this app from 7.0% to 2.9% CPU while one session was running.
      </p>
      <label className="nv-check">
        <input type="checkbox" checked={grid} onChange={(e) => act.setSpinGrid(e.target.checked)} />
        <span>Panel border in the grid and on project screens</span>
      </label>
      <label className="nv-check">
        <input type="checkbox" checked={icon} onChange={(e) => act.setSpinSessionIcon(e.target.checked)} />
        <span>Session icon in the sidebar</span>
      </label>
    </div>
  );
}

export function AppearancePage() {
  return (
    <>
      <h3>Appearance</h3>
      <ThemeSection />
      <TypographySection />
      <BehaviourSection />
    </>
  );
}
