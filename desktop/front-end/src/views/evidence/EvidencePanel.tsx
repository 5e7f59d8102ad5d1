// The evidence panel beside the main area: what the agent changed and touched in the focused
// session's project. Page's loop.
export function EvidencePanel() {
  return <aside className="nv-panel" data-slot="evidence" />;
}
