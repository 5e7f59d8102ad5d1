// Reading keys for shortcuts: letters from the key, else from the physical key code (so shortcuts
// work under other keyboard layouts), and whether the event's target takes typing. Pure; page's loop.

export function keyLetter(e: Pick<KeyboardEvent, "key" | "code">): string {
  if (/^[a-zA-Z]$/.test(e.key)) return e.key.toLowerCase();
  const m = /^Key([A-Z])$/.exec(e.code);
  return m ? m[1].toLowerCase() : e.key;
}

export function keyDigit(e: Pick<KeyboardEvent, "key" | "code">): number | null {
  if (/^[1-9]$/.test(e.key)) return Number(e.key);
  const m = /^Digit([1-9])$/.exec(e.code);
  return m ? Number(m[1]) : null;
}

export function isEditable(target: EventTarget | null): boolean {
  if (typeof HTMLElement === "undefined" || !(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") {
    const type = (target as HTMLInputElement).type;
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(type);
  }
  return false;
}

/** Whether the event's target is inside a terminal, whose keys belong to the shell. */
export function inTerminal(target: EventTarget | null): boolean {
  return typeof Element !== "undefined" && target instanceof Element && target.closest(".xterm") !== null;
}
