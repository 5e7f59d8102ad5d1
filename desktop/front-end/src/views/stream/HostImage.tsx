// A picture the host serves for a conversation (a Markdown image with a path, an attached image):
// asked for once it comes within 400 px of view, answered from the page's bounded cache, and shown
// from its data; refused or failed pictures say why and, for files on this computer, offer to show
// the file. Page's loop.
import { useEffect, useRef, useState } from "react";
import { useCapability, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import { imageCache, type ImageAnswer } from "./imageCache";

/** Only pictures the window draws itself are put in a data address. */
export function drawableMime(mime: string): boolean {
  return /^image\/(png|jpeg|gif|webp|bmp|avif)$/i.test(mime);
}

function useNearView(ref: React.RefObject<HTMLElement | null>): boolean {
  const [near, setNear] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || near) return;
    if (typeof IntersectionObserver !== "function") {
      setNear(true);
      return;
    }
    const observer = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setNear(true), { rootMargin: "400px" });
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, near]);
  return near;
}

export function ImageRefused({ alt, path, reason, file }: { alt: string; path: string; reason: string; file?: string }) {
  const { host, store } = usePlatform();
  const fileManager = useCapability("fileManagerName");
  const reveal = async () => {
    if (!file) return;
    try {
      const r = await host.fs.revealMessageImage(file);
      if (!r.supported) store.setState({ toast: "Showing files is not available here" });
    } catch (error) {
      store.setState({ toast: "Could not show " + file + ": " + errorMessage(error) });
    }
  };
  return (
    <span className="nv-image-refused" data-testid="image-refused">
      <span className="nv-image-refused-head">{alt ? "Image not shown: " + alt : "Image not shown"}</span>
      {path && <code className="nv-image-path">{path}</code>}
      <span className="nv-hint">{reason}</span>
      {file && (
        <button type="button" className="nv-link-button" onClick={() => void reveal()}>
          Reveal in {fileManager}
        </button>
      )}
    </span>
  );
}

export function HostImage({ sessionId, path, alt, className }: { sessionId: string; path: string; alt: string; className?: string }) {
  const { host } = usePlatform();
  const holder = useRef<HTMLSpanElement>(null);
  const near = useNearView(holder);
  const [answer, setAnswer] = useState<ImageAnswer | undefined>(() => imageCache.peek(sessionId, path));
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    if (!near || answer) return;
    let live = true;
    void imageCache.get(sessionId, path, () => host.agents.messageImage(sessionId, path)).then((a) => live && setAnswer(a));
    return () => {
      live = false;
    };
  }, [near, answer, sessionId, path, host]);

  if (!answer) {
    return (
      <span ref={holder} className="nv-image-loading" data-testid="image-loading">
        {alt ? "Loading the image " + alt : "Loading an image"}
      </span>
    );
  }
  if (!answer.ok) {
    const reason = answer.reason === "ask_failed" ? "Could not ask for this image: " + answer.message : answer.message;
    return <ImageRefused alt={alt} path={path} reason={reason} file={answer.file} />;
  }
  if (broken || !drawableMime(answer.mime)) {
    return <ImageRefused alt={alt} path={path} reason="The window could not draw this image" file={answer.file} />;
  }
  return (
    <img
      className={className ?? "nv-image"}
      alt={alt}
      src={"data:" + answer.mime + ";base64," + answer.data}
      onError={() => setBroken(true)}
    />
  );
}
