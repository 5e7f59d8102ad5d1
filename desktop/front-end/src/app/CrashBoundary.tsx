// Catches an error thrown while rendering and replaces the screen with the crash screen. Page's loop.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: Error | null;
}

export class CrashBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[norvanta] render crashed", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const stack = (error.stack ?? "").split("\n").slice(1, 4).join("\n");
    return (
      <main className="host-status" data-state="crashed">
        <p>Something in this screen crashed.</p>
        <p>Your sessions are not affected — they run in the agent host, not in this window. Reloading rebuilds the screen from the host.</p>
        <pre>
          {error.message}
          {"\n"}
          {stack}
        </pre>
        <button type="button" onClick={() => location.reload()}>
          Reload
        </button>
        <button type="button" onClick={() => void navigator.clipboard?.writeText(error.message + "\n" + (error.stack ?? ""))}>
          Copy details
        </button>
      </main>
    );
  }
}
