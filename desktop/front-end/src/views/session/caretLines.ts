// Whether a text area's caret sits on its first or last visual line, measured with a hidden mirror
// that wraps the text the way the text area does. Runs on the page's loop (touches the DOM).

const COPIED = [
  "boxSizing", "width", "paddingTop", "paddingRight", "paddingBottom", "paddingLeft", "borderTopWidth", "borderRightWidth",
  "borderBottomWidth", "borderLeftWidth", "borderStyle", "fontFamily", "fontSize", "fontWeight", "fontStyle", "letterSpacing",
  "lineHeight", "textTransform", "wordSpacing", "tabSize", "textIndent",
] as const;

export function caretEdges(el: HTMLTextAreaElement): { first: boolean; last: boolean } {
  if (el.selectionStart !== el.selectionEnd) return { first: false, last: false };
  const caret = el.selectionStart;
  const style = getComputedStyle(el);
  const mirror = document.createElement("div");
  for (const k of COPIED) mirror.style[k] = style[k];
  Object.assign(mirror.style, { position: "absolute", visibility: "hidden", top: "0", left: "-10000px", whiteSpace: "pre-wrap", overflowWrap: "break-word", overflow: "hidden" });
  const mark = () => {
    const m = document.createElement("span");
    m.textContent = "\u200b";
    return m;
  };
  const start = mark();
  const at = mark();
  const end = mark();
  mirror.append(start, document.createTextNode(el.value.slice(0, caret)), at, document.createTextNode(el.value.slice(caret)), end);
  document.body.appendChild(mirror);
  const result = { first: at.offsetTop === start.offsetTop, last: at.offsetTop === end.offsetTop };
  mirror.remove();
  return result;
}
