// The screen that shows an app view in its own frame. Page's loop.
export function AppViewScreen() {
  return <section className="nv-main" data-slot="app" />;
}
