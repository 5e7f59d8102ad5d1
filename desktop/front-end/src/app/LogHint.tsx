// The hint under host failures: where the host's log lives. Page's loop.
export function LogHint() {
  return (
    <p className="nv-hint">
      If restarting hits the same problem, check <code>~/.norvanta/host.log</code>.
    </p>
  );
}
