// The orchestrator screen, the session grid and the project screen. Page's loop.
export function OrchestratorScreen() {
  return <section className="nv-main" data-slot="orchestrator" />;
}

export function GridScreen() {
  return <section className="nv-main" data-slot="grid" />;
}

export function ProjectScreen({ projectId }: { projectId: string }) {
  return <section className="nv-main" data-slot="project" data-project={projectId} />;
}
