// Listens for the "qv:new-app" request of the sidebar's menus from the first screen on, and shows the
// new app dialog, loaded when first asked for. Runs on the page's loop.
import { lazy, Suspense, useEffect, useState } from "react";

const NewAppDialog = lazy(() => import("./AppDialogs").then((m) => ({ default: m.NewAppDialog })));

export function NewAppRequests() {
  const [request, setRequest] = useState<{ projectId: string | null } | null>(null);
  useEffect(() => {
    const onRequest = (e: Event) => {
      const detail = (e as CustomEvent<{ projectId?: unknown }>).detail;
      setRequest({ projectId: typeof detail?.projectId === "string" ? detail.projectId : null });
    };
    window.addEventListener("qv:new-app", onRequest);
    return () => window.removeEventListener("qv:new-app", onRequest);
  }, []);
  if (request === null) return null;
  return (
    <Suspense fallback={null}>
      <NewAppDialog projectId={request.projectId} onClose={() => setRequest(null)} />
    </Suspense>
  );
}
