// The editor of one theme file: its name and one row per token of the table, a colour picker for hex
// colours and a text field for any CSS the browser accepts. A value the browser refuses is marked and
// never saved. Runs on the page's loop.
import { useEffect, useState } from "react";
import { usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { ThemeFile } from "../../protocol/settingsRecords";
import { browserSupports, isHexColour, isValidTokenValue, tokenGroups, type TokenDef } from "./themeTokens";

function TokenRow({ def, value, onSave }: { def: TokenDef; value: string | undefined; onSave: (value: string) => void }) {
  const [text, setText] = useState(value ?? "");
  useEffect(() => setText(value ?? ""), [value]);
  const validValue = (v: string) => v.trim() === "" || isValidTokenValue(def.key, v, browserSupports());
  const valid = validValue(text);
  // Reads the field itself: an Enter right after typing comes before the typed text has rendered.
  const commit = (typed: string) => {
    if (typed === (value ?? "") || !validValue(typed)) return;
    onSave(typed.trim() === "" ? "" : typed);
  };
  return (
    <>
      <label htmlFor={"token-" + def.key} data-tooltip={def.key}>
        {def.label}
      </label>
      <span>{isHexColour(value) && <input type="color" aria-label={def.label + " colour"} value={value} onChange={(e) => onSave(e.target.value)} />}</span>
      <span className="nv-field">
        <input
          id={"token-" + def.key}
          className="nv-input"
          data-token={def.key}
          placeholder="preset"
          value={text}
          aria-invalid={!valid}
          onChange={(e) => setText(e.target.value)}
          onBlur={(e) => commit(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && commit(e.currentTarget.value)}
        />
        {!valid && <span className="nv-error nv-small">The browser does not accept this value</span>}
      </span>
    </>
  );
}

export function ThemeEditor({ file, broken }: { file: ThemeFile; broken: boolean }) {
  const { host, store } = usePlatform();
  const [name, setName] = useState(file.name);
  useEffect(() => setName(file.name), [file.name]);
  if (broken) return <p className="nv-muted">Fix the file (Open file) to edit it here.</p>;
  const save = async (patch: { name?: string; tokens?: Record<string, string> }) => {
    try {
      await host.themes.save(file.id, { name: patch.name ?? file.name, base: file.base, tokens: patch.tokens ?? file.tokens });
    } catch (e) {
      store.getState().setToast("Could not save the theme: " + errorMessage(e));
    }
    await store.getState().refreshThemes();
  };
  const saveToken = (key: string, value: string) => {
    const { [key]: _old, ...rest } = file.tokens;
    void save({ tokens: value === "" ? rest : { ...rest, [key]: value } });
  };
  return (
    <div className="nv-field" data-testid="theme-editor">
      <label className="nv-field">
        <span>Name</span>
        <input
          className="nv-input"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => name.trim() !== "" && name !== file.name && void save({ name: name.trim() })}
        />
      </label>
      <p className="nv-small">A value takes any CSS the browser accepts. An empty field falls back to the {file.base} preset.</p>
      <div className="nv-token-grid">
        {tokenGroups().map((g, i) => [
          <h4 key={"g" + i}>{g.group}</h4>,
          ...g.tokens.map((def) => <TokenRow key={def.key} def={def} value={file.tokens[def.key]} onSave={(v) => saveToken(def.key, v)} />),
        ])}
      </div>
    </div>
  );
}
