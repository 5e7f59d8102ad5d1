// The first letter of an app's title in a square: the app's mark wherever the app is named beside
// its view (its own screen, a grid panel, a conversation). Runs on the page's loop.
export function AppIcon({ title }: { title: string }) {
  return <span className="nv-app-icon" aria-hidden="true">{title.slice(0, 1).toUpperCase()}</span>;
}
