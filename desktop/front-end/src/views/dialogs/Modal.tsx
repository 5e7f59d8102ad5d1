// The session and project dialogs' title line and the class of their box in the one modal layer
// (views/layout/Modal). Runs on the page's loop.
import "./dialogs.css";

/** The box of a session or project dialog; wide for the new-session dialog. */
export const dialogBox = (wide = false) => "nv-dialog nv-modal" + (wide ? " nv-modal-wide" : "");

export function DialogTitle({ title, sub, machine }: { title: string; sub?: string; machine?: string | null }) {
  return (
    <h3 className="nv-modal-title">
      {title}
      {sub !== undefined && (
        <>
          <span className="nv-faint"> · </span>
          <span>{sub}</span>
        </>
      )}
      {machine ? <span className="nv-pill nv-modal-machine">{machine}</span> : null}
    </h3>
  );
}
