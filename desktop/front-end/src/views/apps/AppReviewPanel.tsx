// The review of an imported or changed app before it runs, and its Enable button; also the review's
// sections for the import dialog. Runs on the page's loop.
import { useEffect, useState } from "react";
import { usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { ExternalApp } from "../../protocol/appRecords";
import type { MethodResult } from "../../protocol/methods";
import { appTitle } from "./frameRules";
import { formatBytes } from "./appFormat";
import { VirtualRows } from "../evidence/VirtualRows";

/** The height of one row of the file list, in pixels. */
const FILE_ROW_HEIGHT = 18;

export type Review = MethodResult<"apps.review">;

function usesLines(uses: Review["uses"]): string[] {
  const lines: string[] = [];
  if (uses.agent === true) lines.push("Run your default agent in a new session");
  else if (Array.isArray(uses.agent) && uses.agent.length > 0) lines.push("Run your agent in a new session: " + uses.agent.join(", "));
  if (uses.apps?.length) lines.push("Call other apps: " + uses.apps.join(", "));
  if (uses.host?.length) lines.push("Read Norvanta data: " + uses.host.join(", "));
  return lines;
}

const command = (s: { command: string; args: string[] }) => [s.command, ...s.args].join(" ");

export function ReviewSections({ review }: { review: Review }) {
  const uses = usesLines(review.uses);
  const was = review.changed?.was;
  return (
    <div className="nv-review">
      <section><h4>From {review.source}</h4></section>
      {was && (
        <section>
          <h4>Changed since you enabled it</h4>
          <p>It used to run <code>{command(was.server)}</code></p>
          <p>It used to ask for: {usesLines(was.uses).join("; ") || "nothing beyond its own tools"}</p>
        </section>
      )}
      <section>
        <h4>What it runs</h4>
        <pre>{command(review.server)}</pre>
        <p className="nv-muted">In its own folder, as you: it can read your files, use the network and start programs. Only its screen is sandboxed.</p>
      </section>
      <section>
        <h4>What it asks Norvanta for</h4>
        {uses.length === 0 ? <p>Nothing beyond its own tools.</p> : <ul>{uses.map((u) => <li key={u}>{u}</li>)}</ul>}
        <p className="nv-muted">Each is asked about once, the first time the app uses it.</p>
      </section>
      <section>
        <h4>Secrets it wants</h4>
        <p>{review.secrets.length ? review.secrets.join(", ") : "None."}</p>
      </section>
      <section>
        <h4>Screen</h4>
        <p>
          {review.home
            ? "Opens with its \"" + review.home + "\" tool, in a sandboxed frame" + (review.viewOrigin === "app" ? ", with its own browser storage (it asked for that)" : "")
            : "No screen: tools for agents only"}
        </p>
      </section>
      <section>
        <h4>Files · {review.files.length} · {formatBytes(review.totalBytes)}</h4>
        <VirtualRows
          className="nv-file-list"
          count={review.files.length}
          height={() => FILE_ROW_HEIGHT}
          rowKey={(i) => review.files[i]!.path}
          row={(i) => <div className="nv-file-row">{review.files[i]!.path}</div>}
        />
        {review.skipped.length > 0 && <p className="nv-muted">Not copied: {review.skipped.map((s) => `${s.path} (${s.why})`).join(", ")}</p>}
      </section>
      {review.warnings.length > 0 && (
        <section><h4>Warnings</h4><ul>{review.warnings.map((w) => <li key={w}>{w}</li>)}</ul></section>
      )}
    </div>
  );
}

export function AppReviewPanel({ app }: { app: ExternalApp }) {
  const { host, store } = usePlatform();
  const [review, setReview] = useState<Review | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const title = appTitle(app, app.appId);
  useEffect(() => {
    let gone = false;
    host.apps.review(app.appId, app.projectId).then((r) => !gone && setReview(r), (e) => !gone && setError(errorMessage(e)));
    return () => {
      gone = true;
    };
  }, [host, app.appId, app.projectId, app.codeStamp]);
  const enable = async () => {
    if (!review) return;
    setBusy(true);
    try {
      await host.apps.enable(app.appId, app.projectId, review.reviewKey);
      store.getState().setToast("Enabled " + title);
      void store.getState().refreshExternalApps();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="nv-app-state nv-app-review">
      <h3>{review?.changed ? "This app changed. Review it before it runs again." : "This app was imported. Review it before it runs."}</h3>
      <p className="nv-muted">Nothing from it runs until you enable it: no process, no tools for agents, no screen.</p>
      {error && <p className="nv-error" role="alert">{error}</p>}
      {review && <ReviewSections review={review} />}
      <button type="button" className="nv-primary" disabled={!review || busy} onClick={() => void enable()}>
        {busy ? "Enabling…" : "Enable"}
      </button>
    </div>
  );
}
